// Names the chat shortcut once per start of the main window's page, after
// the walkthrough. It never catches the pointer (it sits over the prompt
// field): a click anywhere dismisses it.

import { useEffect, useRef, useState } from 'react';
import { trackEvent } from '../services/analytics/telemetry';
import { KeyboardGlyph } from '../settings/glyphs';
import { isMac } from '../settings/hotkeys';

// Once per start of the page, wherever the frame mounts it again.
let shownThisStart = false;

export function HotkeyToast({ walkthroughCompleted }: { walkthroughCompleted: boolean }) {
  const [phase, setPhase] = useState<'waiting' | 'shown' | 'leaving' | 'gone'>(shownThisStart ? 'gone' : 'waiting');
  const done = useRef(false);

  useEffect(() => {
    if (!walkthroughCompleted || phase !== 'waiting') return;
    const timer = setTimeout(() => {
      shownThisStart = true;
      setPhase('shown');
      trackEvent('Hotkey Toast Shown');
    }, 1200);
    return () => clearTimeout(timer);
  }, [walkthroughCompleted, phase]);

  useEffect(() => {
    if (phase !== 'shown') return;
    const dismiss = () => {
      if (done.current) return;
      done.current = true;
      trackEvent('Hotkey Toast Dismissed');
      setPhase('leaving');
    };
    const timer = setTimeout(dismiss, 6000);
    window.addEventListener('pointerdown', dismiss, true);
    return () => {
      clearTimeout(timer);
      window.removeEventListener('pointerdown', dismiss, true);
    };
  }, [phase]);

  useEffect(() => {
    if (phase !== 'leaving') return;
    const timer = setTimeout(() => setPhase('gone'), 300);
    return () => clearTimeout(timer);
  }, [phase]);

  if (phase === 'waiting' || phase === 'gone') return null;
  return (
    <div
      role="status"
      data-testid="hotkey-toast"
      className={`pointer-events-auto flex max-w-full flex-wrap items-center gap-x-2 rounded-2xl border border-border bg-card px-4 py-2 text-sm text-card-foreground shadow-lg transition-opacity duration-300 ${phase === 'leaving' ? 'opacity-0' : 'opacity-100'}`}
    >
      <KeyboardGlyph size={16} />
      <span>Press</span>
      <kbd className="rounded border border-border bg-muted px-1.5 font-mono text-xs">{isMac() ? '⌘' : 'Ctrl'}</kbd>
      <span>+</span>
      <kbd className="rounded border border-border bg-muted px-1.5 font-mono text-xs">D</kbd>
      <span>anytime to open Kestrin</span>
    </div>
  );
}
