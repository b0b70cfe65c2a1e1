// The navigation bar's account button: the user's initial when signed in,
// a person icon otherwise.

import { useNavigate } from 'react-router';
import { initialOf } from './initials';
import { trackEvent } from '../../services/analytics/telemetry';
import { useAuth } from '../auth';
import { UserIcon } from '../../ui/icons';

export function NavbarAvatar() {
  const { user, isAuthenticated } = useAuth();
  const navigate = useNavigate();
  const signedIn = isAuthenticated && user !== null;
  return (
    <button
      type="button"
      aria-label={signedIn ? 'Account' : 'Sign in'}
      onClick={() => {
        trackEvent('Navbar Avatar Clicked', { is_authenticated: isAuthenticated });
        navigate(isAuthenticated ? '/account' : '/login');
      }}
      className={`flex h-9 w-9 items-center justify-center rounded-full text-sm font-semibold ${signedIn ? 'bg-foreground text-background' : 'bg-muted text-muted-foreground'}`}
    >
      {signedIn ? initialOf(user) : <UserIcon />}
    </button>
  );
}
