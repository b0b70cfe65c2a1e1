// Confirms the e-mail address with the six-digit code the service sent, then
// signs in with the password the sign-in page handed over.

import { useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { Link, Navigate, useLocation, useNavigate } from 'react-router';
import { ArrowLeftIcon, MailIcon } from '../../ui/icons';
import { trackDirect, trackEvent } from '../../services/analytics/telemetry';
import { signup, verifyOtp } from './session/authService';
import { useAuth } from './session/useAuth';
import { AuthScreen, WideButton, failureMessage, sleep } from './AuthScreen';
import { dropHandedOverPassword, handedOverPassword } from './passwordHandoff';
import { SETTLE_MS, type VerifyEmailState } from './LoginPage';

export const CODE_LENGTH = 6;
export const RESEND_COOLDOWN_S = 60;

const emptyCode = () => Array.from({ length: CODE_LENGTH }, () => '');

export default function VerifyEmailPage() {
  const location = useLocation();
  const handed = location.state as Partial<VerifyEmailState> | null;
  const email = typeof handed?.email === 'string' ? handed.email : '';
  const [password] = useState(() => handedOverPassword(handed?.passwordKey));
  if (email === '') return <Navigate to="/login" replace />;
  return <VerifyEmailForm email={email} password={password} passwordKey={handed?.passwordKey} />;
}

function VerifyEmailForm({ email, password, passwordKey }: { email: string; password?: string; passwordKey?: string }) {
  const { login } = useAuth();
  const navigate = useNavigate();
  const [digits, setDigits] = useState(emptyCode);
  const [message, setMessage] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [resending, setResending] = useState(false);
  // The cooldown runs to a deadline; the ticks only redraw the seconds left.
  const [cooldownUntil, setCooldownUntil] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const cooldown = Math.max(0, Math.ceil((cooldownUntil - now) / 1000));
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  // After a refused code the first box takes the focus, once the boxes are
  // enabled again.
  const refocusFirst = useRef(false);
  useEffect(() => {
    if (submitting || !refocusFirst.current) return;
    refocusFirst.current = false;
    boxes.current[0]?.focus();
  }, [submitting]);

  useEffect(() => {
    if (cooldownUntil === 0) return;
    const timer = setInterval(() => {
      const at = Date.now();
      setNow(at);
      if (at >= cooldownUntil) {
        clearInterval(timer);
        setCooldownUntil(0);
      }
    }, 1000);
    return () => clearInterval(timer);
  }, [cooldownUntil]);

  const focusBox = (index: number) => boxes.current[Math.max(0, Math.min(CODE_LENGTH - 1, index))]?.focus();

  const enter = (index: number, value: string) => {
    const digit = value.replace(/\D/g, '').slice(-1);
    setDigits((current) => {
      const next = [...current];
      next[index] = digit;
      return next;
    });
    if (digit !== '' && index < CODE_LENGTH - 1) focusBox(index + 1);
  };

  const keyDown = (index: number, event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Backspace' && digits[index] === '' && index > 0) focusBox(index - 1);
  };

  const paste = (event: ClipboardEvent) => {
    event.preventDefault();
    const pasted = event.clipboardData.getData('text').replace(/\D/g, '').slice(0, CODE_LENGTH);
    setDigits(Array.from({ length: CODE_LENGTH }, (_, i) => pasted[i] ?? ''));
    focusBox(Math.min(pasted.length, CODE_LENGTH - 1));
  };

  const code = digits.join('');
  const verify = async () => {
    if (code.length < CODE_LENGTH) return setMessage(`Please enter the full ${CODE_LENGTH}-digit code`);
    setMessage('');
    setSubmitting(true);
    try {
      await verifyOtp(email, code);
      await login(email, password ?? '');
      dropHandedOverPassword(passwordKey);
      trackDirect('Sign Up', { signup_method: 'email' });
      trackEvent('Email Verification Submitted', { success: true });
      await sleep(SETTLE_MS);
      navigate('/', { replace: true });
    } catch (failure) {
      trackEvent('Email Verification Submitted', { success: false });
      setMessage(failureMessage(failure, 'Verification failed'));
      setDigits(emptyCode());
      refocusFirst.current = true;
    } finally {
      setSubmitting(false);
    }
  };

  const resend = async () => {
    trackEvent('Email Verification Resend');
    if (cooldown > 0 || resending || !password) return;
    setResending(true);
    setMessage('');
    try {
      await signup(email, password);
      const at = Date.now();
      setNow(at);
      setCooldownUntil(at + RESEND_COOLDOWN_S * 1000);
    } catch (failure) {
      setMessage(failureMessage(failure, 'Failed to resend code'));
    } finally {
      setResending(false);
    }
  };

  return (
    <AuthScreen
      icon={<MailIcon />}
      heading="Check your email"
      explanation={
        <>
          We sent a verification code to
          <br />
          <span className="font-medium text-foreground">{email}</span>
        </>
      }
      message={message}
    >
      <form
        className="space-y-6"
        onSubmit={(event) => {
          event.preventDefault();
          void verify();
        }}
      >
        <div className="flex justify-center gap-2" onPaste={paste}>
          {digits.map((digit, index) => (
            <input
              key={index}
              ref={(element) => {
                boxes.current[index] = element;
              }}
              aria-label={`Digit ${index + 1} of verification code`}
              inputMode="numeric"
              autoComplete={index === 0 ? 'one-time-code' : 'off'}
              value={digit}
              disabled={submitting}
              autoFocus={index === 0}
              onChange={(e) => enter(index, e.target.value)}
              onKeyDown={(e) => keyDown(index, e)}
              className="h-12 w-11 rounded-lg border border-input bg-background text-center text-lg font-semibold outline-none focus:border-ring focus:ring-2 focus:ring-ring/30 disabled:opacity-60"
            />
          ))}
        </div>
        <WideButton type="submit" busy={submitting} busyLabel="Verifying..." disabled={submitting || code.length < CODE_LENGTH}>
          Verify email
        </WideButton>
      </form>
      <div className="mt-4 text-center text-sm text-muted-foreground">
        {cooldown > 0 ? (
          <span>Resend code in {cooldown}s</span>
        ) : (
          <button type="button" className="hover:text-foreground hover:underline" disabled={resending} onClick={() => void resend()}>
            {resending ? 'Sending...' : "Didn't get the code? Resend"}
          </button>
        )}
      </div>
      <div className="mt-6 flex justify-center">
        <Link
          to="/login"
          className="flex items-center gap-1 text-sm text-muted-foreground hover:text-foreground"
          onClick={() => {
            trackEvent('Email Verification Back to Login');
            dropHandedOverPassword(passwordKey);
          }}
        >
          <ArrowLeftIcon />
          Back to sign in
        </Link>
      </div>
    </AuthScreen>
  );
}
