// The one way into the native program. Every page and service that talks to
// the desktop shell goes through this module, so a test can put a fake native
// side in place of the real one by defining the internal object before the
// page's scripts run.
//
// Contract with the native program (it injects the object into both windows
// before any page script runs):
//
//   window.__KESTRIN_INTERNALS__ = {
//     invoke(cmd: string, args: object): Promise<unknown>
//         // The program's own named commands ("conv_list", ...) and plugin
//         // commands ("plugin:<plugin>|<command>"). Rejects with the error
//         // the program sends: a display text, or the JSON text of a command
//         // error object.
//     transformCallback(fn: (message: unknown) => void, once?: boolean): number
//         // Registers a page function the native side can call later; the id
//         // travels in command arguments (event handlers).
//     unregisterCallback(id: number): void
//     metadata: { currentWindow: { label: string } }   // "main" or "widget"
//   }
//
// Events use the event plugin's commands: "plugin:event|listen" with
// {event, target: {kind: "Any"}, handler: <callback id>} answers an event id,
// and every occurrence calls the callback with {event, id, payload};
// "plugin:event|unlisten" with {event, eventId}; "plugin:event|emit" with
// {event, payload}.

export interface ShellInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
  metadata?: { currentWindow?: { label?: string } };
}

declare global {
  interface Window {
    __KESTRIN_INTERNALS__?: ShellInternals;
  }
}

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => void;

export type Platform = 'macos' | 'windows' | 'linux' | 'browser';

export class NotInShellError extends Error {
  constructor(cmd: string) {
    super(`Not running inside the desktop shell: ${cmd}`);
    this.name = 'NotInShellError';
  }
}

function internals(): ShellInternals | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.__KESTRIN_INTERNALS__;
}

/** True when the page runs inside the desktop shell (its bridge object is present). */
export function isDesktop(): boolean {
  return internals() !== undefined;
}

/** The platform the window runs on; "browser" outside the shell. */
export function detectPlatform(userAgent: string = navigator.userAgent, inShell: boolean = isDesktop()): Platform {
  if (!inShell) return 'browser';
  const ua = userAgent.toLowerCase();
  if (ua.includes('mac')) return 'macos';
  if (ua.includes('win')) return 'windows';
  if (ua.includes('linux')) return 'linux';
  return 'browser';
}

/** Calls a named command of the native program (or a plugin command). */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = internals();
  if (!shell) throw new NotInShellError(cmd);
  return (await shell.invoke(cmd, args)) as T;
}

/** Subscribes to a shell event; the returned function ends the subscription. */
export async function listen<T = unknown>(event: string, handler: (event: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const shell = internals();
  if (!shell) throw new NotInShellError('plugin:event|listen');
  const callbackId = shell.transformCallback((message) => handler(message as ShellEvent<T>));
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbackId });
  } catch (error) {
    shell.unregisterCallback(callbackId);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    shell.unregisterCallback(callbackId);
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => undefined);
  };
}

/** Sends an event to the native program (and every window listening). */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload });
}

/** The window this page runs in. */
export const currentWindow = {
  label(): string {
    return internals()?.metadata?.currentWindow?.label ?? 'main';
  },
  isMaximized(): Promise<boolean> {
    return invoke<boolean>('plugin:window|is_maximized', { label: currentWindow.label() });
  },
  async maximize(): Promise<void> {
    await invoke('plugin:window|maximize', { label: currentWindow.label() });
  },
  async unmaximize(): Promise<void> {
    await invoke('plugin:window|unmaximize', { label: currentWindow.label() });
  },
  async startDragging(): Promise<void> {
    await invoke('plugin:window|start_dragging', { label: currentWindow.label() });
  },
};

/** Opens an address with the desktop's own handler (the system browser for web addresses). */
export async function openExternal(url: string): Promise<void> {
  await invoke('plugin:shell|open', { path: url });
}

/**
 * The text of a failed call: commands reject with a display text, the JSON
 * text of a command error, or an Error.
 */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}
