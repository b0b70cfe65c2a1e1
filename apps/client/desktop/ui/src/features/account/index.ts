// The public interface of the account page and the account button.
// The rest of the interface reaches this feature only through here.

export { NavbarAvatar } from './NavbarAvatar';

// Pages load on demand, each in a chunk of its own.
export const loadAccountPage = () => import('./AccountPage');
