// The small menu over answer text the user selected: copy it, or ask the
// prompt input to explain it further.

import { useEffect, useRef, useState, type RefObject } from 'react';
import { trackEvent } from '../../services/analytics/telemetry';
import { publishExplain } from './explainChannel';

export const MENU_WIDTH_ROOM = 150;

/** Where the menu goes for a pointer release at (x, y) in a window `width` wide. */
export function menuPosition(x: number, y: number, width: number): { left: number; top: number } {
  const left = Math.min(Math.max(x - 70, 8), width - MENU_WIDTH_ROOM);
  const top = y <= 55 ? y + 15 : y - 50;
  return { left, top };
}

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Older web views have no asynchronous clipboard; the selection is still there.
    document.execCommand('copy');
  }
}

export function SelectionMenu({ container }: { container: RefObject<HTMLElement | null> }) {
  const [menu, setMenu] = useState<{ text: string; left: number; top: number } | null>(null);
  const [copied, setCopied] = useState(false);
  const menuRef = useRef<HTMLDivElement>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    const onUp = (event: MouseEvent) => {
      if (menuRef.current?.contains(event.target as Node)) return;
      const selection = window.getSelection();
      const text = selection?.toString().trim() ?? '';
      const start = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).startContainer : null;
      if (text.length < 2 || !start || !container.current?.contains(start)) {
        setMenu(null);
        return;
      }
      setCopied(false);
      setMenu({ text, ...menuPosition(event.clientX, event.clientY, window.innerWidth) });
    };
    const onDown = (event: MouseEvent) => {
      if (!menuRef.current?.contains(event.target as Node)) setMenu(null);
    };
    document.addEventListener('mouseup', onUp);
    document.addEventListener('mousedown', onDown);
    return () => {
      document.removeEventListener('mouseup', onUp);
      document.removeEventListener('mousedown', onDown);
      if (hideTimer.current !== undefined) clearTimeout(hideTimer.current);
    };
  }, [container]);

  if (!menu) return null;
  return (
    <div
      ref={menuRef}
      role="menu"
      aria-label="Selected text"
      className="fixed z-40 flex gap-1 rounded-lg border bg-popover p-1 text-xs text-popover-foreground shadow-lg"
      style={{ left: menu.left, top: menu.top }}
    >
      <button
        type="button"
        role="menuitem"
        className="rounded px-2 py-1 hover:bg-muted"
        onClick={() => {
          trackEvent('Text Selected Copy', { text_length: menu.text.length });
          void copyText(menu.text);
          setCopied(true);
          hideTimer.current = setTimeout(() => setMenu(null), 400);
        }}
      >
        {copied ? 'Copied!' : 'Copy'}
      </button>
      <button
        type="button"
        role="menuitem"
        className="rounded px-2 py-1 hover:bg-muted"
        onClick={() => {
          trackEvent('Text Selected Explain', { text_length: menu.text.length });
          publishExplain(menu.text);
          setMenu(null);
          window.getSelection()?.removeAllRanges();
        }}
      >
        Explain
      </button>
    </div>
  );
}
