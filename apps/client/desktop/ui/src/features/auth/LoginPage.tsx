// Sign-in and account creation by e-mail, and the provider sign-in.

import { useEffect, useRef, useState, type FormEvent } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { GoogleMark, LockIcon, UserIcon } from '../../ui/icons';
import { trackDirect, trackEvent } from '../../services/analytics/telemetry';
import { signup } from './session/authService';
import { signInWithGoogle } from './session/providerSignIn';
import { useAuth } from './session/useAuth';
import { handOverPassword } from './passwordHandoff';
import { AuthScreen, PasswordField, TextField, WideButton, failureMessage, sleep } from './AuthScreen';

export const MIN_PASSWORD_LENGTH = 6;
export const PROVIDER_SIGN_IN_LIMIT_MS = 60_000;
export const SETTLE_MS = 100;

/** What the verification page is handed: the e-mail and the key of the password held in memory. */
export interface VerifyEmailState {
  email: string;
  passwordKey: string;
}

type Mode = 'signin' | 'signup';

export default function LoginPage() {
  const { login, isAuthenticated } = useAuth();
  const navigate = useNavigate();
  const location = useLocation();
  const target = (location.state as { from?: { pathname?: string } } | null)?.from?.pathname || '/';

  const [mode, setMode] = useState<Mode>('signin');
  const [fullName, setFullName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [passwordShown, setPasswordShown] = useState(false);
  const [confirmationShown, setConfirmationShown] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [providerRunning, setProviderRunning] = useState(false);
  const [message, setMessage] = useState('');
  const signup_ = mode === 'signup';

  const toVerification = () => {
    const state: VerifyEmailState = { email, passwordKey: handOverPassword(password) };
    navigate('/verify-email', { replace: true, state });
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setMessage('');
    if (signup_ && fullName.trim() === '') return setMessage('Please enter your full name');
    if (email === '' || password === '') return setMessage('Please fill in all fields');
    if (password.length < MIN_PASSWORD_LENGTH) return setMessage(`Password must be at least ${MIN_PASSWORD_LENGTH} characters`);
    if (signup_ && password !== confirmation) return setMessage('Passwords do not match');
    setSubmitting(true);
    try {
      if (signup_) {
        const answer = await signup(email, password, fullName);
        if (answer.confirmationRequired === true) {
          toVerification();
          return;
        }
        await login(email, password);
        trackDirect('Sign Up', { signup_method: 'email' });
      } else {
        await login(email, password);
        trackDirect('Sign In', { login_method: 'email', success: true });
      }
      await sleep(SETTLE_MS);
      navigate(target, { replace: true });
    } catch (failure) {
      const text = failureMessage(failure, 'Authentication failed');
      if (signup_) trackEvent('Sign Up Failed', { signup_method: 'email', error_message: text });
      else trackEvent('Sign In Failed', { login_method: 'email', error_message: text });
      if (text.toLowerCase().includes('email not confirmed')) toVerification();
      else setMessage(text);
    } finally {
      setSubmitting(false);
    }
  };

  // While a provider sign-in runs, the session may arrive at any time (the
  // attempt itself waits up to five minutes); the page gives up showing its
  // spinner after a minute.
  const providerStarted = useRef(false);
  useEffect(() => {
    if (!providerRunning) return;
    if (isAuthenticated) {
      setProviderRunning(false);
      trackDirect('Sign In', { login_method: 'google', success: true });
      navigate(target, { replace: true });
      return;
    }
    const timer = setTimeout(() => {
      setProviderRunning(false);
      trackEvent('Google OAuth Timeout');
      setMessage('Sign-in is taking longer than expected. Please try again.');
    }, PROVIDER_SIGN_IN_LIMIT_MS);
    return () => clearTimeout(timer);
  }, [providerRunning, isAuthenticated, navigate, target]);

  const startProvider = async () => {
    setMessage('');
    setProviderRunning(true);
    providerStarted.current = true;
    trackEvent('Google OAuth Started');
    const result = await signInWithGoogle();
    if (!result.ok) {
      setMessage(result.error || 'Google sign-in failed');
      setProviderRunning(false);
    }
  };

  const switchMode = () => {
    const next: Mode = signup_ ? 'signin' : 'signup';
    trackEvent('Toggle Sign Up Mode', { mode: next });
    setMode(next);
    setMessage('');
    // The other form starts at its top (its logo and heading), not where the switch was scrolled to.
    window.scrollTo({ top: 0 });
  };

  return (
    <AuthScreen
      icon={signup_ ? <UserIcon /> : <LockIcon />}
      heading={signup_ ? 'Create account' : 'Sign in'}
      explanation={signup_ ? 'Create a new account to get started' : 'Sign in to access your account'}
      message={message}
    >
      <form className="space-y-4" onSubmit={submit} noValidate>
        {signup_ && <TextField label="Full Name" placeholder="Your full name" autoComplete="name" value={fullName} onChange={(e) => setFullName(e.target.value)} />}
        <TextField label="Email" type="email" placeholder="you@example.com" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
        <PasswordField
          label="Password"
          autoComplete={signup_ ? 'new-password' : 'current-password'}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          shown={passwordShown}
          onToggle={() => {
            trackEvent('Show Password Toggled', { field: 'password', visible: !passwordShown });
            setPasswordShown(!passwordShown);
          }}
        />
        {signup_ && (
          <PasswordField
            label="Confirm Password"
            autoComplete="new-password"
            value={confirmation}
            onChange={(e) => setConfirmation(e.target.value)}
            shown={confirmationShown}
            onToggle={() => {
              trackEvent('Show Password Toggled', { field: 'confirmPassword', visible: !confirmationShown });
              setConfirmationShown(!confirmationShown);
            }}
          />
        )}
        {!signup_ && (
          <div className="flex justify-end">
            <button
              type="button"
              className="text-sm text-muted-foreground hover:text-foreground hover:underline"
              onClick={() => {
                trackEvent('Forgot Password Clicked');
                navigate('/forgot-password');
              }}
            >
              Forgot password?
            </button>
          </div>
        )}
        <WideButton type="submit" busy={submitting} busyLabel={signup_ ? 'Creating account...' : 'Signing in...'} disabled={submitting}>
          {signup_ ? 'Create account' : 'Sign in'}
        </WideButton>
      </form>

      <div className="my-6 flex items-center gap-3 text-xs uppercase text-muted-foreground">
        <div className="h-px flex-1 bg-border" />
        or
        <div className="h-px flex-1 bg-border" />
      </div>

      <WideButton variant="outline" busy={providerRunning} busyLabel="Signing in..." disabled={submitting || providerRunning} onClick={() => void startProvider()}>
        <GoogleMark />
        Continue with Google
      </WideButton>

      <p className="mt-6 text-center text-sm text-muted-foreground">
        {signup_ ? 'Already have an account?' : "Don't have an account?"}{' '}
        <button type="button" className="font-medium text-foreground hover:underline" onClick={switchMode}>
          {signup_ ? 'Sign in' : 'Create one'}
        </button>
      </p>
    </AuthScreen>
  );
}
