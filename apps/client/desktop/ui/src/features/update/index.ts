// The public interface of the update notification.
// The rest of the interface reaches this feature only through here.

export { UpdateNotification } from './UpdateNotification';
