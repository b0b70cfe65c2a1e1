// The public interface of the floating widget's page: the one entry through which the rest of
// the interface reaches this feature.

export { Widget } from './Widget';
