// First-use hints pointing at three controls of the chat page, once per
// installation after the walkthrough.

import { useCallback, useEffect, useRef, useState } from 'react';
import { trackEvent } from '../../services/analytics/telemetry';
import { HINTS_KEY, readFlag, writeFlag } from './status';

export const HINTS = [
  { id: 'context-toggle', label: 'Turn on when you need context', line: 10 },
  { id: 'model-selector', label: 'Switch AI models', line: 42 },
  { id: 'new-chat', label: 'Start a conversation', line: 10 },
] as const;

const HINT_LIFETIME_MS = 12_000;

export function useFeatureHints(walkthroughDone: boolean) {
  const [active, setActive] = useState(false);
  const [visibleHints, setVisible] = useState<Set<string>>(new Set());
  const timers = useRef(new Map<string, ReturnType<typeof setTimeout>>());

  useEffect(() => {
    if (!walkthroughDone || readFlag(HINTS_KEY, true)) return;
    const start = setTimeout(() => {
      setActive(true);
      setVisible(new Set(HINTS.map((hint) => hint.id)));
      for (const hint of HINTS) {
        timers.current.set(
          hint.id,
          setTimeout(() => setVisible((current) => new Set([...current].filter((id) => id !== hint.id))), HINT_LIFETIME_MS),
        );
      }
    }, 800);
    return () => clearTimeout(start);
  }, [walkthroughDone]);

  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);

  useEffect(() => {
    if (active && visibleHints.size === 0) {
      writeFlag(HINTS_KEY);
      setActive(false);
    }
  }, [active, visibleHints]);

  const dismiss = useCallback((id: string) => {
    clearTimeout(timers.current.get(id));
    setVisible((current) => new Set([...current].filter((hint) => hint !== id)));
  }, []);
  const dismissAll = useCallback(() => {
    timers.current.forEach(clearTimeout);
    timers.current.clear();
    setVisible(new Set());
  }, []);

  return { active, visibleHints, dismiss, dismissAll };
}

interface Placed {
  id: string;
  label: string;
  line: number;
  x: number;
  top: number;
}

function measure(visible: Set<string>): Placed[] {
  const placed: Placed[] = [];
  for (const hint of HINTS) {
    if (!visible.has(hint.id)) continue;
    const target = document.querySelector(`[data-hint="${hint.id}"]`);
    if (!target) continue;
    const box = target.getBoundingClientRect();
    if (box.width === 0) continue;
    placed.push({ id: hint.id, label: hint.label, line: hint.line, x: box.left + box.width / 2, top: box.bottom + 6 });
  }
  return placed;
}

function Label({ hint, order, fading }: { hint: Placed; order: number; fading: boolean }) {
  const pill = useRef<HTMLDivElement>(null);
  const [shift, setShift] = useState(0);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setShown(true), 300 * order);
    return () => clearTimeout(timer);
  }, [order]);
  useEffect(() => {
    const box = pill.current?.getBoundingClientRect();
    if (!box) return;
    const left = hint.x - box.width / 2;
    const right = hint.x + box.width / 2;
    if (left < 12) setShift(12 - left);
    else if (right > window.innerWidth - 12) setShift(window.innerWidth - 12 - right);
    else setShift(0);
  }, [hint.x]);
  const stem = hint.line - 10;
  return (
    <div
      data-testid="feature-hint"
      className="absolute flex flex-col items-center transition-opacity duration-300"
      style={{ left: hint.x, top: hint.top, transform: 'translateX(-50%)', opacity: shown && !fading ? 1 : 0 }}
    >
      <span className="h-0 w-0 border-x-[6px] border-b-[6px] border-x-transparent border-b-foreground" />
      {stem > 0 && <span className="w-px bg-foreground" style={{ height: stem }} />}
      <div
        ref={pill}
        style={{ transform: `translateX(${shift}px)` }}
        className="flex items-center gap-1.5 whitespace-nowrap rounded-full bg-foreground px-3 py-1 text-xs text-background shadow"
      >
        <span className="h-1.5 w-1.5 rounded-full bg-background" />
        {hint.label}
      </div>
    </div>
  );
}

export function FeatureHints({ visibleHints, dismissAll }: { visibleHints: Set<string>; dismissAll(): void }) {
  const [placed, setPlaced] = useState<Placed[] | null>(null);
  const [fading, setFading] = useState(false);
  const dismissed = useRef(false);
  const visibleRef = useRef(visibleHints);
  visibleRef.current = visibleHints;

  useEffect(() => {
    const timers: ReturnType<typeof setTimeout>[] = [];
    const dismiss = () => {
      if (dismissed.current) return;
      dismissed.current = true;
      trackEvent('Feature Hints Dismissed', { dismiss_method: 'click' });
      setFading(true);
      timers.push(setTimeout(dismissAll, 300));
    };
    let armed = false;
    timers.push(
      setTimeout(() => {
        const measured = measure(visibleRef.current);
        setPlaced(measured);
        trackEvent('Feature Hints Shown', { hint_count: measured.length, hints: measured.map((hint) => hint.id) });
        timers.push(
          setTimeout(() => {
            armed = true;
            // A click, or a key for whoever works from the keyboard: typing the
            // first prompt ends them before its bubble would lie under them.
            window.addEventListener('click', dismiss, true);
            window.addEventListener('keydown', dismiss, true);
          }, 500),
        );
      }, 400),
    );
    timers.push(setTimeout(dismiss, 10_000));
    return () => {
      timers.forEach(clearTimeout);
      if (armed) {
        window.removeEventListener('click', dismiss, true);
        window.removeEventListener('keydown', dismiss, true);
      }
    };
  }, [dismissAll]);

  useEffect(() => {
    if (placed === null) return;
    let frame = 0;
    const onResize = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        setPlaced(measure(visibleRef.current));
      });
    };
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('resize', onResize);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [placed === null]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!placed) return null;
  const shown = placed.filter((hint) => visibleHints.has(hint.id));
  return (
    <div data-testid="feature-hints" className="pointer-events-none fixed inset-0 z-[90]">
      {shown.map((hint, index) => (
        <Label key={hint.id} hint={hint} order={index} fading={fading} />
      ))}
    </div>
  );
}
