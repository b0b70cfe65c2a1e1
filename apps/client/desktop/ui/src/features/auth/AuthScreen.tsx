// The one layout of the sign-in pages: a narrow centred column with an icon
// in a rounded square, a heading, a one-line explanation, an error banner
// when there is a message, then the page's own form.

import type { ButtonHTMLAttributes, InputHTMLAttributes, ReactNode, Ref } from 'react';
import { useId } from 'react';
import { AlertIcon, EyeIcon, EyeOffIcon, SpinnerIcon } from '../../ui/icons';

export function AuthScreen({
  icon,
  heading,
  explanation,
  message,
  children,
}: {
  icon: ReactNode;
  heading: string;
  explanation?: ReactNode;
  message?: string;
  children?: ReactNode;
}) {
  return (
    <div className="flex min-h-[calc(100vh-3.5rem)] items-center justify-center px-6 py-10">
      <div className="w-full max-w-sm">
        <div className="mb-8 flex flex-col items-center text-center">
          <div className="mb-4 flex h-12 w-12 items-center justify-center rounded-xl bg-muted text-foreground [&_svg]:h-6 [&_svg]:w-6">{icon}</div>
          <h1 className="text-2xl font-semibold tracking-tight">{heading}</h1>
          {explanation !== undefined && <p className="mt-2 text-sm text-muted-foreground">{explanation}</p>}
        </div>
        {message ? <ErrorBanner message={message} /> : null}
        {children}
      </div>
    </div>
  );
}

export function ErrorBanner({ message }: { message: string }) {
  return (
    <div role="alert" className="mb-4 flex items-start gap-2 rounded-lg border border-destructive/40 bg-destructive/10 px-3 py-2 text-sm text-destructive">
      <AlertIcon className="mt-0.5 shrink-0" />
      <span>{message}</span>
    </div>
  );
}

const INPUT_CLASS =
  'h-10 w-full rounded-lg border border-input bg-background px-3 text-sm text-foreground outline-none placeholder:text-muted-foreground focus:border-ring focus:ring-2 focus:ring-ring/30 disabled:opacity-60';

export function TextField({ label, inputRef, ...input }: { label: string; inputRef?: Ref<HTMLInputElement> } & InputHTMLAttributes<HTMLInputElement>) {
  const id = useId();
  return (
    <div className="space-y-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <input id={id} ref={inputRef} className={INPUT_CLASS} {...input} />
    </div>
  );
}

export function PasswordField({
  label,
  shown,
  onToggle,
  inputRef,
  ...input
}: {
  label: string;
  shown: boolean;
  onToggle(): void;
  inputRef?: Ref<HTMLInputElement>;
} & InputHTMLAttributes<HTMLInputElement>) {
  const id = useId();
  return (
    <div className="space-y-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {label}
      </label>
      <div className="relative">
        <input id={id} ref={inputRef} type={shown ? 'text' : 'password'} placeholder="••••••••" className={`${INPUT_CLASS} pr-10`} {...input} />
        <button
          type="button"
          aria-label={shown ? 'Hide password' : 'Show password'}
          onClick={onToggle}
          className="absolute inset-y-0 right-0 flex w-10 items-center justify-center text-muted-foreground hover:text-foreground"
        >
          {shown ? <EyeOffIcon /> : <EyeIcon />}
        </button>
      </div>
    </div>
  );
}

/** A full-width button that shows a spinner and its progress label while its action runs. */
export function WideButton({
  busy,
  busyLabel,
  variant = 'primary',
  children,
  ...button
}: {
  busy?: boolean;
  busyLabel?: string;
  variant?: 'primary' | 'outline';
} & ButtonHTMLAttributes<HTMLButtonElement>) {
  const look = variant === 'primary' ? 'bg-primary text-primary-foreground hover:bg-primary/90' : 'border border-border bg-background text-foreground hover:bg-accent';
  return (
    <button
      type="button"
      className={`flex h-10 w-full items-center justify-center gap-2 rounded-lg text-sm font-medium transition-colors disabled:pointer-events-none disabled:opacity-60 ${look}`}
      {...button}
    >
      {busy ? (
        <>
          <SpinnerIcon />
          {busyLabel}
        </>
      ) : (
        children
      )}
    </button>
  );
}

/** The message of a failure, or the fallback when it carries none. */
export function failureMessage(failure: unknown, fallback: string): string {
  if (failure instanceof Error && failure.message) return failure.message;
  if (typeof failure === 'string' && failure !== '') return failure;
  return fallback;
}

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
