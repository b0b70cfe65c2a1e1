// Names the chat shortcut once per start of the main window's page, after
// the walkthrough. It leaves by itself, when clicked, on Escape or by a swipe.

import { useEffect, useRef, useState } from 'react';
import { trackEvent } from '../../services/analytics/telemetry';
import { KeyboardGlyph } from '../../ui/icons';
import { isMac } from '../settings';
import { Toast } from '../../ui/Toast';

export const HOTKEY_TOAST_DELAY_MS = 1200;
export const HOTKEY_TOAST_DURATION_MS = 6000;

// Once per start of the page, wherever the frame mounts it again.
let shownThisStart = false;

export function HotkeyToast({ walkthroughCompleted }: { walkthroughCompleted: boolean }) {
  const [phase, setPhase] = useState<'waiting' | 'shown' | 'gone'>(shownThisStart ? 'gone' : 'waiting');
  const dismissed = useRef(false);

  useEffect(() => {
    if (!walkthroughCompleted || phase !== 'waiting') return;
    const timer = setTimeout(() => {
      shownThisStart = true;
      setPhase('shown');
    }, HOTKEY_TOAST_DELAY_MS);
    return () => clearTimeout(timer);
  }, [walkthroughCompleted, phase]);

  if (phase === 'waiting') return null;
  return (
    <Toast
      open={phase === 'shown'}
      onOpenChange={(open) => {
        if (open || dismissed.current) return;
        dismissed.current = true;
        trackEvent('Hotkey Toast Dismissed');
        setPhase('gone');
      }}
      duration={HOTKEY_TOAST_DURATION_MS}
      dismissOnClick
      onShown={() => trackEvent('Hotkey Toast Shown')}
      testId="hotkey-toast"
      // Centred near the bottom, above the prompt input: clear of the conversation's first turns, the
      // top bar's controls and the first-use hints under them, and of the other messages at the top right.
      className="fixed inset-x-0 bottom-36 mx-auto flex w-fit max-w-[calc(100vw-2rem)] flex-wrap items-center gap-x-2 rounded-2xl border border-border bg-card px-4 py-2 text-sm text-card-foreground shadow-lg"
    >
      {/* The spaces keep the words apart when the text is read out; the gap lays them out. */}
      <KeyboardGlyph size={16} />
      <span>Press</span> <kbd className="rounded border border-border bg-muted px-1.5 font-mono text-xs">{isMac() ? '⌘' : 'Ctrl'}</kbd> <span>+</span>{' '}
      <kbd className="rounded border border-border bg-muted px-1.5 font-mono text-xs">D</kbd> <span>anytime to open Kestrin</span>
    </Toast>
  );
}
