// The public interface of the floating widget's page.
// The rest of the interface reaches this feature only through here.

export { Widget } from './Widget';
