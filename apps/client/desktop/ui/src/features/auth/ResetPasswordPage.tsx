// Sets a new password once a recovery link has established a session.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { CheckIcon, KeyIcon, SpinnerIcon } from '../../ui/icons';
import { trackEvent } from '../../services/analytics/telemetry';
import { PASSWORD_RECOVERY_READY_EVENT, RESET_NONCE_PURPOSE } from './session/deepLinks';
import { getHostedAuthClient, type HostedAuthClient } from './session/hostedAuthClient';
import { getLinkNonceStore, type LinkNonceStore } from './session/linkNonces';
import { AuthScreen, PasswordField, WideButton, failureMessage } from './AuthScreen';
import { MIN_PASSWORD_LENGTH } from './LoginPage';

export const SESSION_WAIT_MS = 5_000;
export const EXPIRED_LINK_MESSAGE = 'Reset link may have expired. Please request a new one.';

export default function ResetPasswordPage({ hosted = getHostedAuthClient(), nonces = getLinkNonceStore() }: { hosted?: HostedAuthClient; nonces?: LinkNonceStore }) {
  const navigate = useNavigate();
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [passwordShown, setPasswordShown] = useState(false);
  const [confirmationShown, setConfirmationShown] = useState(false);
  const [message, setMessage] = useState('');
  const [updating, setUpdating] = useState(false);
  const [ready, setReady] = useState(false);
  const [done, setDone] = useState(false);
  const readyRef = useRef(false);

  useEffect(() => {
    let left = false;
    const becomeReady = () => {
      if (left || readyRef.current) return;
      readyRef.current = true;
      setReady(true);
    };
    const { unsubscribe } = hosted.onAuthStateChange((event, session) => {
      if (event === 'PASSWORD_RECOVERY' || (event === 'SIGNED_IN' && session)) becomeReady();
    });
    window.addEventListener(PASSWORD_RECOVERY_READY_EVENT, becomeReady);
    hosted
      .getSession()
      .then(({ data }) => {
        if (data.session) becomeReady();
      })
      .catch(() => undefined);

    // A plain browser comes back here with the tokens in the fragment; they
    // count only with the nonce of a reset this program asked for.
    const fragment = new URLSearchParams(window.location.hash.replace(/^#/, ''));
    const access = fragment.get('access_token');
    const refresh = fragment.get('refresh_token');
    if (access && refresh && fragment.get('type') === 'recovery') {
      const nonce = new URLSearchParams(window.location.search).get('nonce');
      if (!nonces.consume(nonce, RESET_NONCE_PURPOSE)) {
        console.warn('[ResetPassword] Ignored recovery tokens that answer no request of this program');
      } else {
        void hosted.setSession?.({ access_token: access, refresh_token: refresh }).then(({ error }) => {
          if (error) console.error('[ResetPassword] Failed to set session:', error.message);
          else becomeReady();
        });
      }
    }

    const timer = setTimeout(() => {
      if (readyRef.current || left) return;
      setMessage(EXPIRED_LINK_MESSAGE);
      becomeReady();
    }, SESSION_WAIT_MS);
    return () => {
      left = true;
      clearTimeout(timer);
      unsubscribe();
      window.removeEventListener(PASSWORD_RECOVERY_READY_EVENT, becomeReady);
    };
  }, [hosted, nonces]);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (password === '' || confirmation === '') return setMessage('Please fill in both fields');
    if (password.length < MIN_PASSWORD_LENGTH) return setMessage(`Password must be at least ${MIN_PASSWORD_LENGTH} characters`);
    if (password !== confirmation) return setMessage('Passwords do not match');
    setMessage('');
    setUpdating(true);
    try {
      const { error } = (await hosted.updateUser?.({ password })) ?? { error: new Error('Failed to update password') };
      if (error) {
        setMessage(error.message || 'Failed to update password');
        return;
      }
      await hosted.signOut();
      window.history.replaceState(window.history.state, '', window.location.pathname);
      setDone(true);
      trackEvent('Reset Password Submitted', { success: true });
    } catch (failure) {
      setMessage(failureMessage(failure, 'Failed to update password'));
      trackEvent('Reset Password Submitted', { success: false });
    } finally {
      setUpdating(false);
    }
  };

  if (done) {
    return (
      <AuthScreen icon={<CheckIcon />} heading="Password updated" explanation="Your password has been reset successfully.">
        <WideButton
          onClick={() => {
            trackEvent('Reset Password Back to Login');
            navigate('/login');
          }}
        >
          Sign in
        </WideButton>
      </AuthScreen>
    );
  }

  if (!ready) {
    return (
      <div className="flex min-h-[calc(100vh-3.5rem)] flex-col items-center justify-center gap-3 text-sm text-muted-foreground">
        <SpinnerIcon className="h-6 w-6" />
        <p>Verifying reset link…</p>
      </div>
    );
  }

  return (
    <AuthScreen icon={<KeyIcon />} heading="Set new password" explanation="Enter your new password below" message={message}>
      <form className="space-y-4" onSubmit={submit} noValidate>
        <PasswordField
          label="New password"
          autoComplete="new-password"
          // The page is this form: its first field takes the focus.
          // eslint-disable-next-line jsx-a11y-x/no-autofocus
          autoFocus
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          shown={passwordShown}
          onToggle={() => setPasswordShown(!passwordShown)}
        />
        <PasswordField
          label="Confirm password"
          autoComplete="new-password"
          value={confirmation}
          onChange={(e) => setConfirmation(e.target.value)}
          shown={confirmationShown}
          onToggle={() => setConfirmationShown(!confirmationShown)}
        />
        <WideButton type="submit" busy={updating} busyLabel="Updating..." disabled={updating}>
          Update password
        </WideButton>
      </form>
    </AuthScreen>
  );
}
