// The floating widget: a round button that opens into a bar with the
// capture status and four buttons, and can be dragged anywhere.

import { useCallback, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent } from 'react';
import { currentWindow, emit, invoke, listen } from '../../bridge/native';
import { ChatGlyph, GearGlyph, MicGlyph, PauseGlyph, PlayGlyph, PlusGlyph } from '../../ui/icons';
import { useWidgetStatus } from './useWidgetStatus';

const EXPANDED_WIDTH = 280;
const COLLAPSED_SIZE = 40;
const SHIFT = EXPANDED_WIDTH - COLLAPSED_SIZE;
const AUTO_COLLAPSE_MS = 3000;
const LEAVE_MS = 300;

interface Position {
  x: number;
  y: number;
}

async function logicalPosition(): Promise<Position> {
  const label = currentWindow.label();
  const [position, scale] = await Promise.all([invoke<Position>('plugin:window|outer_position', { label }), invoke<number>('plugin:window|scale_factor', { label })]);
  const factor = scale > 0 ? scale : 1;
  return { x: position.x / factor, y: position.y / factor };
}

/**
 * The corner in preferences_get's answer: the JSON text of the stored value,
 * or (as the desktop program answers) the value itself; anything but a text
 * leaves the corner as it is.
 */
export function storedCorner(answer: unknown): string | undefined {
  if (typeof answer !== 'string') return undefined;
  try {
    const value: unknown = JSON.parse(answer);
    return typeof value === 'string' ? value : undefined;
  } catch {
    return answer;
  }
}

function moveTo(x: number, y: number) {
  return invoke('widget_set_custom_position', { x: Math.round(x), y: Math.round(y) });
}

export function Widget() {
  const status = useWidgetStatus();
  const [expanded, setExpanded] = useState(false);
  const [corner, setCorner] = useState('bottom-left');
  const [dragging, setDragging] = useState(false);
  const [micOn, setMicOn] = useState(false);
  const [spinning, setSpinning] = useState(true);
  const lockedUntil = useRef(0);
  const gate = useRef(false);
  const draggingRef = useRef(false);
  const collapseTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const leaveTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const gateTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  const locked = () => Date.now() < lockedUntil.current;

  const startAutoCollapse = useCallback(() => {
    clearTimeout(collapseTimer.current);
    collapseTimer.current = setTimeout(() => setExpanded(false), AUTO_COLLAPSE_MS);
  }, []);
  const startLeave = useCallback(() => {
    clearTimeout(collapseTimer.current);
    clearTimeout(leaveTimer.current);
    leaveTimer.current = setTimeout(() => setExpanded(false), LEAVE_MS);
  }, []);
  const open = useCallback(() => {
    clearTimeout(leaveTimer.current);
    setExpanded(true);
    startAutoCollapse();
  }, [startAutoCollapse]);

  const lockCollapse = useCallback((ms = 2000) => {
    lockedUntil.current = Date.now() + ms;
    gate.current = true;
    clearTimeout(collapseTimer.current);
    setExpanded(false);
    emit('widget-collapse').catch(() => undefined);
    emit('widget-debug-log', `[Widget][lockCollapse] locked for ${ms}ms, reentry gate ON`).catch(() => undefined);
    clearTimeout(gateTimer.current);
    gateTimer.current = setTimeout(() => {
      gate.current = false;
    }, ms + 5000);
  }, []);

  useEffect(() => {
    const timer = setTimeout(() => setSpinning(false), 2000);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    const stops: (() => void)[] = [];
    let live = true;
    const keep = (pending: Promise<() => void>) =>
      pending
        .then((stop) => {
          if (live) stops.push(stop);
          else stop();
        })
        .catch(() => undefined);
    const listeners = [
      keep(
        listen<boolean>('widget-hover', (event) => {
          if (event.payload === true) {
            if (gate.current || locked() || draggingRef.current) {
              console.log('[Widget] hover:true blocked — reentry:', gate.current, 'locked:', locked(), 'dragging:', draggingRef.current);
              return;
            }
            open();
          } else {
            if (!locked()) gate.current = false;
            if (!draggingRef.current) startLeave();
          }
        }),
      ),
      keep(
        listen<string>('widget-position', (event) => {
          if (typeof event.payload === 'string') setCorner(event.payload);
          setExpanded(false);
        }),
      ),
      keep(listen('main_window_focused', () => lockCollapse(1000))),
    ];
    void Promise.all(listeners).then(() => {
      if (!live) return;
      invoke<unknown>('preferences_get', { key: 'widgetPosition' })
        .then((answer) => {
          const corner = storedCorner(answer);
          if (live && corner) setCorner(corner);
        })
        .catch(() => undefined);
    });
    const onBlur = () => startLeave();
    window.addEventListener('blur', onBlur);
    return () => {
      live = false;
      stops.forEach((stop) => stop());
      window.removeEventListener('blur', onBlur);
      clearTimeout(collapseTimer.current);
      clearTimeout(leaveTimer.current);
      clearTimeout(gateTimer.current);
    };
  }, [open, startLeave, lockCollapse]);

  const press = (action: () => void) => (event: ReactMouseEvent) => {
    event.stopPropagation();
    lockCollapse(2000);
    action();
  };
  const navigate = (route: string) => invoke('widget_navigate', { route }).catch((failure) => console.error('[Widget] Failed to navigate:', failure));

  const startDrag = (event: ReactMouseEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    const pointer = { x: event.screenX, y: event.screenY };
    draggingRef.current = true;
    setDragging(true);
    setExpanded(false);
    const start = (async () => {
      const here = await logicalPosition();
      let x = here.x;
      if (corner.includes('right')) {
        x += SHIFT;
        await moveTo(x, here.y);
        setCorner('bottom-left');
      }
      await invoke('widget_set_dragging', { dragging: true });
      return { x, y: here.y };
    })();
    start.catch((failure) => console.error('[Widget] Failed to start drag:', failure));
    const onMove = (move: MouseEvent) => {
      void start.then((origin) => moveTo(origin.x + move.screenX - pointer.x, origin.y + move.screenY - pointer.y)).catch(() => undefined);
    };
    const onUp = () => {
      document.removeEventListener('mousemove', onMove);
      document.removeEventListener('mouseup', onUp);
      void (async () => {
        try {
          await start.catch(() => undefined);
          const here = await logicalPosition();
          if (here.x > window.screen.availWidth / 2) {
            await moveTo(here.x - SHIFT, here.y);
            setCorner('bottom-right');
          } else {
            setCorner('bottom-left');
          }
        } catch (failure) {
          console.error('[Widget] Failed to determine position:', failure);
        }
        draggingRef.current = false;
        setDragging(false);
        await invoke('widget_set_dragging', { dragging: false }).catch(() => undefined);
      })();
    };
    document.addEventListener('mousemove', onMove);
    document.addEventListener('mouseup', onUp);
  };

  const right = corner.includes('right');
  const width = dragging || !expanded ? COLLAPSED_SIZE : EXPANDED_WIDTH;
  const background = status.status === 'extracting' ? 'var(--widget-bg-ingesting)' : status.status === 'paused' ? 'var(--widget-bg-paused)' : 'var(--widget-bg-idle)';
  const text = status.status === 'extracting' && status.activeApp ? `Extracting ${status.activeApp}` : status.status === 'paused' ? 'Paused' : 'Idle';
  const capturing = status.status === 'extracting';

  return (
    // The widget opens on hover and moves by dragging its icon: pointer gestures of a floating
    // window; its buttons are real buttons for the keyboard.
    <div
      data-testid="widget"
      data-expanded={expanded && !dragging}
      data-corner={corner}
      onMouseEnter={() => {
        if (draggingRef.current || locked() || gate.current) return;
        open();
      }}
      onMouseLeave={() => {
        if (!draggingRef.current) startLeave();
      }}
      className="widget"
      style={{
        width,
        background,
        [right ? 'right' : 'left']: 0,
        flexDirection: right ? 'row-reverse' : 'row',
        transition: dragging ? 'none' : undefined,
        userSelect: dragging ? 'none' : undefined,
      }}
    >
      {/* eslint-disable-next-line jsx-a11y-x/no-static-element-interactions -- the drag handle */}
      <div
        className={`widget-icon ${spinning && !dragging ? 'widget-spin' : ''}`}
        title="Drag to move widget"
        onMouseDown={startDrag}
        style={{ color: micOn ? 'var(--widget-mic-active-color)' : undefined }}
      >
        <PlusGlyph size={28} strokeWidth={2.5} />
      </div>
      {expanded && !dragging && (
        <div className="widget-body" style={{ flexDirection: right ? 'row-reverse' : 'row' }}>
          <span className="widget-text" data-testid="widget-status">
            {text}
          </span>
          <div className="widget-buttons" style={{ flexDirection: right ? 'row-reverse' : 'row' }}>
            <button type="button" className="widget-btn" title="Chat" aria-label="Chat" onMouseDown={(e) => e.preventDefault()} onClick={press(() => void navigate('/'))}>
              <ChatGlyph size={14} />
            </button>
            <button
              type="button"
              className="widget-btn"
              title="Settings"
              aria-label="Settings"
              onMouseDown={(e) => e.preventDefault()}
              onClick={press(() => void navigate('/settings'))}
            >
              <GearGlyph size={14} />
            </button>
            <button
              type="button"
              className={`widget-btn ${micOn ? 'widget-mic-on' : ''}`}
              title={micOn ? 'Mute' : 'Unmute'}
              aria-label={micOn ? 'Mute' : 'Unmute'}
              onMouseDown={(e) => e.preventDefault()}
              onClick={press(() => setMicOn((on) => !on))}
            >
              <MicGlyph size={14} />
            </button>
            <button
              type="button"
              className="widget-btn"
              title={capturing ? 'Pause' : 'Resume'}
              aria-label={capturing ? 'Pause' : 'Resume'}
              onMouseDown={(e) => e.preventDefault()}
              onClick={press(() => void status.toggle())}
            >
              {capturing ? <PauseGlyph size={14} /> : <PlayGlyph size={14} />}
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
