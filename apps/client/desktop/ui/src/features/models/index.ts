// The public interface of the model list and selector: the one entry through which the rest of
// the interface reaches this feature.

export { ModelSelector } from './ModelSelector';
export { useModelStore } from './modelStore';
