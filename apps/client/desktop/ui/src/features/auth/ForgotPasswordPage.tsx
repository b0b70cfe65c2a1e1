// Asks the service to send a password-reset link.

import { useState, type FormEvent } from 'react';
import { Link, useNavigate } from 'react-router';
import { ArrowLeftIcon, KeyIcon, MailIcon } from '../../ui/icons';
import { isDesktop } from '../../bridge/native';
import { trackEvent } from '../../services/analytics/telemetry';
import { forgotPassword } from './session/authService';
import { RESET_NONCE_PURPOSE } from './session/deepLinks';
import { getLinkNonceStore } from './session/linkNonces';
import { AuthScreen, TextField, WideButton, failureMessage } from './AuthScreen';

/**
 * Where the reset link leads: the program's own link scheme inside the
 * desktop shell, this origin's reset page in a plain browser. Either carries
 * a fresh single-use nonce, so the link it brings back is known to answer
 * this request.
 */
export function resetRedirectAddress(nonce: string, inShell: boolean = isDesktop(), origin: string = window.location.origin): string {
  return inShell ? `kestrin://reset-password?nonce=${nonce}` : `${origin}/reset-password?nonce=${nonce}`;
}

export default function ForgotPasswordPage() {
  const navigate = useNavigate();
  const [email, setEmail] = useState('');
  const [message, setMessage] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [sent, setSent] = useState(false);

  const back = () => trackEvent('Forgot Password Back to Login');

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (email === '') return setMessage('Please enter your email address');
    setMessage('');
    setSubmitting(true);
    try {
      await forgotPassword(email, resetRedirectAddress(getLinkNonceStore().issue(RESET_NONCE_PURPOSE)));
      trackEvent('Forgot Password Submitted', { success: true });
      setSent(true);
    } catch (failure) {
      trackEvent('Forgot Password Submitted', { success: false });
      setMessage(failureMessage(failure, 'Something went wrong'));
    } finally {
      setSubmitting(false);
    }
  };

  if (sent) {
    return (
      <AuthScreen
        icon={<MailIcon />}
        heading="Check your email"
        explanation={
          <>
            If an account exists for <span className="font-medium text-foreground">{email}</span>, we've sent a password reset link.
          </>
        }
      >
        <WideButton
          variant="outline"
          onClick={() => {
            back();
            navigate('/login');
          }}
        >
          Back to sign in
        </WideButton>
      </AuthScreen>
    );
  }

  return (
    <AuthScreen icon={<KeyIcon />} heading="Reset your password" explanation="Enter your email and we'll send you a reset link" message={message}>
      <form className="space-y-4" onSubmit={submit} noValidate>
        {/* The page asks for this one address: its field takes the focus. */}
        {/* eslint-disable-next-line jsx-a11y-x/no-autofocus */}
        <TextField label="Email" type="email" placeholder="you@example.com" autoComplete="email" autoFocus value={email} onChange={(e) => setEmail(e.target.value)} />
        <WideButton type="submit" busy={submitting} busyLabel="Sending..." disabled={submitting}>
          Send reset link
        </WideButton>
      </form>
      <div className="mt-6 flex justify-center">
        <Link to="/login" onClick={back} className="flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground">
          <ArrowLeftIcon />
          Back to sign in
        </Link>
      </div>
    </AuthScreen>
  );
}
