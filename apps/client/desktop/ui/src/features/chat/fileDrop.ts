// Files dragged onto the main window from the desktop. The shell takes the
// drop itself (the web view never navigates to a dropped file) and tells the
// page with four events: enter and drop carry the files' absolute paths.

import { isDesktop, listen, type UnlistenFn } from '../../bridge/native';

export const DRAG_ENTER = 'kestrin://drag-enter';
export const DRAG_OVER = 'kestrin://drag-over';
export const DRAG_LEAVE = 'kestrin://drag-leave';
export const DRAG_DROP = 'kestrin://drag-drop';

export interface FileDropHandlers {
  onEnter(): void;
  onLeave(): void;
  onDrop(paths: string[]): void;
}

function pathsOf(payload: unknown): string[] {
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

/** Subscribes to the shell's drag events; the returned function ends it. */
export function listenFileDrops(handlers: FileDropHandlers): () => void {
  if (!isDesktop()) {
    console.debug('[CanvasInput] Drag and drop is not available outside the desktop shell');
    return () => undefined;
  }
  let stopped = false;
  const stops: UnlistenFn[] = [];
  const subscribe = (event: string, handler: (payload: unknown) => void) =>
    listen(event, (e) => handler(e.payload))
      .then((stop) => (stopped ? stop() : void stops.push(stop)))
      .catch((error) => console.debug('[CanvasInput] Drag and drop events are not available:', String(error)));
  void subscribe(DRAG_ENTER, () => handlers.onEnter());
  void subscribe(DRAG_OVER, () => handlers.onEnter());
  void subscribe(DRAG_LEAVE, () => handlers.onLeave());
  void subscribe(DRAG_DROP, (payload) => handlers.onDrop(pathsOf(payload)));
  return () => {
    stopped = true;
    for (const stop of stops.splice(0)) stop();
  };
}

/**
 * Remembers the path lists dropped in the last second: the shell can deliver
 * one drop twice. The memory empties one second after the last drop.
 */
export class RecentDrops {
  #keys = new Set<string>();
  #timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly windowMs = 1000) {}

  /** True when this list is new (and remembers it); false for a repeat. */
  accept(paths: string[]): boolean {
    const key = [...paths].sort().join('|');
    if (this.#keys.has(key)) return false;
    this.#keys.add(key);
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#timer = setTimeout(() => {
      this.#keys.clear();
      this.#timer = undefined;
    }, this.windowMs);
    return true;
  }

  dispose(): void {
    if (this.#timer !== undefined) clearTimeout(this.#timer);
    this.#keys.clear();
  }
}
