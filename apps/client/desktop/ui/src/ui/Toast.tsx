// The passing messages of the interface, on Radix's toast primitive: each one
// is read out by screen readers as it appears (errors at once, others when the
// reader is idle), F8 moves the focus into the region that holds them, Escape
// dismisses the focused one (or the latest when the focus is elsewhere on the
// page), a swipe to the right dismisses one, and a message's timer waits while
// the pointer or the focus rests on the region or the window is in the
// background, so nobody loses a message they are reading.

import * as RadixToast from '@radix-ui/react-toast';
import { useEffect, useRef, useState, type ReactNode } from 'react';

/** The key that moves the focus to the messages. */
export const TOAST_HOTKEY = 'F8';

export function ToastProvider({ children }: { children: ReactNode }) {
  return (
    <RadixToast.Provider label="Notification" swipeDirection="right">
      {children}
    </RadixToast.Provider>
  );
}

/** Where the messages stack, newest last; it lays out nothing but its list. */
export function ToastViewport() {
  return <RadixToast.Viewport hotkey={[TOAST_HOTKEY]} label="Notifications ({hotkey})" className="flex flex-col items-end gap-2" />;
}

export interface ToastProps {
  open: boolean;
  /** Called with false when the message's time is up, or on Escape, a swipe or a click. */
  onOpenChange(open: boolean): void;
  /** How long the message stays, in milliseconds. */
  duration: number;
  /** An error is read out at once, interrupting; anything else when the reader is idle. */
  urgent?: boolean;
  /** Classes of the message's box, beside its placement and motion. */
  className: string;
  testId?: string;
  /** Whether a click anywhere on the message dismisses it. */
  dismissOnClick?: boolean;
  /** Called once, when the message really appears (it may have waited for an open dialog to close). */
  onShown?(): void;
  children: ReactNode;
}

// Leaving (by time, Escape or a click) fades out over 300 ms; a swipe carries
// the message off to the right from where the pointer let go.
const MOTION =
  'pointer-events-auto data-[state=closed]:animate-[toast-fade-out_300ms_ease-in_forwards] ' +
  'data-[swipe=move]:translate-x-[var(--radix-toast-swipe-move-x)] data-[swipe=cancel]:translate-x-0 data-[swipe=cancel]:transition-transform ' +
  'data-[swipe=end]:animate-[toast-swipe-out_200ms_ease-out_forwards]';

export function Toast({ open, onOpenChange, duration, urgent = false, className, testId, dismissOnClick = false, onShown, children }: ToastProps) {
  const shown = useNoLayerOpen();
  const reported = useRef(false);
  const onShownRef = useRef(onShown);
  onShownRef.current = onShown;
  useEffect(() => {
    if (!shown || !open || reported.current) return;
    reported.current = true;
    onShownRef.current?.();
  }, [shown, open]);
  if (!shown) return null;
  return (
    <RadixToast.Root
      open={open}
      onOpenChange={onOpenChange}
      duration={duration}
      type={urgent ? 'foreground' : 'background'}
      data-testid={testId}
      // The end of a swipe is no click (the primitive marks that click as handled).
      onClick={dismissOnClick ? (event) => !event.defaultPrevented && onOpenChange(false) : undefined}
      className={`${MOTION} ${className}`}
    >
      {children}
    </RadixToast.Root>
  );
}

export const ToastTitle = RadixToast.Title;
export const ToastDescription = RadixToast.Description;

// What the interface opens over the page and closes with Escape: dialogs,
// menus, popovers, lists and tooltips.
const LAYERS = '[role="dialog"], [role="alertdialog"], [role="menu"], [data-radix-popper-content-wrapper]';

/**
 * Whether the message may appear yet: not while a dialog, menu or popover is
 * open. The newest of these takes Escape, so a message that appeared over an
 * open dialog would take the Escape meant for the dialog; it waits until
 * nothing is open, then stays until it leaves.
 */
function useNoLayerOpen(): boolean {
  const [free, setFree] = useState(false);
  useEffect(() => {
    if (free) return;
    const check = () => {
      if (document.querySelector(LAYERS)) return false;
      setFree(true);
      return true;
    };
    if (check()) return;
    const observer = new MutationObserver(() => {
      if (check()) observer.disconnect();
    });
    observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['role'] });
    return () => observer.disconnect();
  }, [free]);
  return free;
}
