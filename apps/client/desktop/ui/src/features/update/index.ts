// The public interface of the update notification: the one entry through which the rest of
// the interface reaches this feature.

export { UpdateNotification } from './UpdateNotification';
