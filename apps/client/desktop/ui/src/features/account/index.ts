// The public interface of the account page and the account button: the one entry through which the rest of
// the interface reaches this feature.

export { NavbarAvatar } from './NavbarAvatar';

// Pages load on demand, each in a chunk of its own.
export const loadAccountPage = () => import('./AccountPage');
