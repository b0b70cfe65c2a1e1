// A fake of the native program for browser tests, installed before any page
// script runs. It answers the commands the frame uses, records every call and
// emitted event on window.__fakeNative, and keeps its preferences file in
// local storage so it survives a reload, like the real file does.

export interface FakeNativeOptions {
  label?: string;
  /** Preferences file content at the first load. */
  preferences?: Record<string, unknown>;
  /** Links the application was opened with. */
  launchLinks?: string[];
  /** What check_for_update answers; a text is a refusal with that text. */
  updateCheck?: Record<string, unknown> | string;
  /** get_platform_info's supports_auto_update (true when absent). */
  supportsAutoUpdate?: boolean;
}

export interface FakeNativeRecord {
  calls: { cmd: string; args: Record<string, unknown>; at: number }[];
  emitted: { event: string; payload: unknown; at: number }[];
}

export function installFakeNative(options: FakeNativeOptions) {
  const STATE_KEY = '__fake_native_state';
  type Listener = { event: string; eventId: number; handler: number };
  const read = () => {
    try {
      return JSON.parse(localStorage.getItem(STATE_KEY) ?? 'null');
    } catch {
      return null;
    }
  };
  const state = read() ?? { preferences: { theme: 'system', ...(options.preferences ?? {}) }, maximized: false };
  const save = () => localStorage.setItem(STATE_KEY, JSON.stringify(state));
  save();

  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners: Listener[] = [];
  let nextId = 1;
  const record = {
    calls: [] as { cmd: string; args: Record<string, unknown>; at: number }[],
    emitted: [] as { event: string; payload: unknown; at: number }[],
    send(event: string, payload: unknown) {
      for (const listener of listeners.filter((candidate) => candidate.event === event)) {
        callbacks.get(listener.handler)?.({ event, id: listener.eventId, payload });
      }
    },
    listening(event: string) {
      return listeners.some((listener) => listener.event === event);
    },
    /** Ends the running download_and_install_update: with an error text, or successfully. */
    finishDownload(error?: string) {
      const pending = downloads.splice(0);
      for (const { resolve, reject } of pending) (error === undefined ? resolve(null) : reject(error));
    },
  };
  const downloads: { resolve(value: unknown): void; reject(reason: unknown): void }[] = [];
  let nextPort = 47_000;

  const commands: Record<string, (args: Record<string, any>) => unknown> = {
    'plugin:event|listen': (args) => {
      const eventId = nextId++;
      listeners.push({ event: args.event, eventId, handler: args.handler });
      return eventId;
    },
    'plugin:event|unlisten': (args) => {
      const index = listeners.findIndex((listener) => listener.eventId === args.eventId);
      if (index >= 0) listeners.splice(index, 1);
      return null;
    },
    'plugin:event|emit': (args) => {
      record.emitted.push({ event: args.event, payload: args.payload, at: Date.now() });
      return null;
    },
    'plugin:window|is_maximized': () => state.maximized,
    'plugin:window|maximize': () => {
      state.maximized = true;
      save();
      return null;
    },
    'plugin:window|unmaximize': () => {
      state.maximized = false;
      save();
      return null;
    },
    'plugin:window|start_dragging': () => null,
    'plugin:shell|open': () => null,
    'plugin:oauth|start': () => nextPort++,
    'plugin:oauth|cancel': () => null,
    'plugin:deep-link|get_current': () => (options.launchLinks?.length ? options.launchLinks : null),
    'plugin:process|restart': () => null,
    get_platform_info: () => ({ supports_auto_update: options.supportsAutoUpdate ?? true }),
    check_for_update: () => {
      const answer = options.updateCheck ?? { available: false };
      if (typeof answer === 'string') throw answer;
      return answer;
    },
    download_and_install_update: () => new Promise((resolve, reject) => downloads.push({ resolve, reject })),
    preferences_load: () => ({ ...state.preferences }),
    preferences_save: (args) => {
      state.preferences = { ...args.prefs };
      save();
      return null;
    },
    preferences_get: (args) => JSON.stringify(state.preferences[args.key] ?? null),
    preferences_set: (args) => {
      state.preferences[args.key] = args.value;
      save();
      return null;
    },
  };

  (window as any).__fakeNative = record;
  (window as any).__KESTRIN_INTERNALS__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      record.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      const handler = commands[cmd];
      if (!handler) {
        // What the permission table and the dispatcher answer.
        return Promise.reject(cmd.startsWith('plugin:') ? `Command ${cmd} not allowed by ACL` : `Command ${cmd} not found`);
      }
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    transformCallback(callback: (message: unknown) => void) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id: number) {
      callbacks.delete(id);
    },
    metadata: { currentWindow: { label: options.label ?? 'main' } },
  };
}
