// Where the provider sends a plain browser back after sign-in. The hosted-auth
// client takes the code up from the address itself; this page waits for the
// session and moves on.

import { useEffect, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { AlertIcon, CheckIcon, SpinnerIcon } from '../../ui/icons';
import { getHostedAuthClient, type HostedAuthClient } from './session/hostedAuthClient';
import { useAuth } from './session/useAuth';
import { AuthScreen } from './AuthScreen';

export const CALLBACK_LIMIT_MS = 15_000;

type Status = { kind: 'verifying' } | { kind: 'exchanging' } | { kind: 'redirecting' } | { kind: 'error'; message: string };

const TEXTS = {
  verifying: ['Verifying your login...', 'Hang tight while we confirm your identity.'],
  exchanging: ['Exchanging tokens...', 'Completing the sign-in process with your provider.'],
  redirecting: ['Redirecting...', "You're all set. Taking you to the app."],
} as const;

export default function AuthCallbackPage({ hosted = getHostedAuthClient() }: { hosted?: HostedAuthClient }) {
  const { isAuthenticated } = useAuth({ hosted });
  const navigate = useNavigate();
  const [status, setStatus] = useState<Status>({ kind: 'verifying' });
  const redirected = useRef(false);

  useEffect(() => {
    if (!isAuthenticated || redirected.current) return;
    redirected.current = true;
    setStatus({ kind: 'redirecting' });
    navigate('/', { replace: true });
  }, [isAuthenticated, navigate]);

  useEffect(() => {
    let left = false;
    const fail = (message: string) => {
      if (!left && !redirected.current) setStatus({ kind: 'error', message });
    };
    const { hash, search } = window.location;
    if (hash.length > 1 || new URLSearchParams(search).has('code')) setStatus({ kind: 'exchanging' });
    const { unsubscribe } = hosted.onAuthStateChange((event) => console.log('[AuthCallback] Auth event:', event));
    hosted
      .getSession()
      .then(({ error }) => {
        if (error) fail(error.message);
      })
      .catch((failure: unknown) => fail(failure instanceof Error && failure.message ? failure.message : 'Failed to verify session'));
    const timer = setTimeout(() => fail('Sign-in timed out. Please try again.'), CALLBACK_LIMIT_MS);
    return () => {
      left = true;
      clearTimeout(timer);
      unsubscribe();
    };
  }, [hosted]);

  if (status.kind === 'error') {
    return (
      <AuthScreen icon={<AlertIcon />} heading="Authentication failed" explanation={status.message}>
        <div className="flex justify-center">
          <Link to="/login" className="text-sm font-medium hover:underline">
            Try again
          </Link>
        </div>
      </AuthScreen>
    );
  }
  const [heading, text] = TEXTS[status.kind];
  return <AuthScreen icon={status.kind === 'redirecting' ? <CheckIcon /> : <SpinnerIcon />} heading={heading} explanation={text} />;
}
