// The public interface of the model list and selector.
// The rest of the interface reaches this feature only through here.

export { ModelSelector } from './ModelSelector';
export { useModelStore } from './modelStore';
