// The one fake of the native program, for the unit tests (jsdom) and the
// browser tests (installed into the page before its scripts run, so this
// function must not use anything from outside its own body). It answers the
// commands the pages use, records every call and emitted event on
// window.__fakeNative, keeps its preferences file in local storage so it
// survives a reload, and refuses a plugin command the way the program's
// permission table does.

export type FakeCommand = (args: Record<string, any>) => unknown;

export interface PermissionTableJson {
  openPattern: string;
  windows: Record<string, string[]>;
}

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
  /**
   * The program's permission table as the native build writes it
   * (permissionTable.json): the plugin commands each window may call, and the
   * pattern an address must match for the shell to open it. A plugin command
   * the table does not grant this window is refused with the table's refusal
   * text before any command sees it.
   */
  permissionTable?: PermissionTableJson;
  /** Extra or replaced commands (unit tests only: functions do not cross into a page). */
  commands?: Record<string, FakeCommand>;
}

export interface FakeNativeRecord {
  calls: { cmd: string; args: Record<string, unknown>; at: number }[];
  emitted: { event: string; payload: unknown; at: number }[];
}

export interface FakeNative extends FakeNativeRecord {
  handlers: Map<string, FakeCommand>;
  /** Delivers an event from the native side to the page's listeners. */
  send(event: string, payload: unknown): void;
  listening(event: string): boolean;
  /** Ends the running download_and_install_update: with an error text, or successfully. */
  finishDownload(error?: string): void;
  remove(): void;
}

export function installFakeNative(options: FakeNativeOptions = {}): FakeNative {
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
  const downloads: { resolve(value: unknown): void; reject(reason: unknown): void }[] = [];
  let nextId = 1;
  let nextPort = 47_000;

  const handlers = new Map<string, FakeCommand>(
    Object.entries({
      'plugin:event|listen': (args) => {
        const eventId = nextId++;
        listeners.push({ event: String(args.event), eventId, handler: Number(args.handler) });
        return eventId;
      },
      'plugin:event|unlisten': (args) => {
        const index = listeners.findIndex((listener) => listener.eventId === args.eventId);
        if (index >= 0) listeners.splice(index, 1);
        return null;
      },
      'plugin:event|emit': (args) => {
        fake.emitted.push({ event: String(args.event), payload: args.payload, at: Date.now() });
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
      ...(options.commands ?? {}),
    } satisfies Record<string, FakeCommand>),
  );

  const table = options.permissionTable;
  const allowed = table ? new Set(table.windows[options.label ?? 'main'] ?? []) : null;
  const openPattern = table ? new RegExp(table.openPattern) : null;
  const refusal = (cmd: string) => `Command ${cmd} not allowed by ACL`;

  const fake: FakeNative = {
    calls: [],
    emitted: [],
    handlers,
    send(event, payload) {
      for (const listener of listeners.filter((candidate) => candidate.event === event)) {
        callbacks.get(listener.handler)?.({ event, id: listener.eventId, payload });
      }
    },
    listening(event) {
      return listeners.some((listener) => listener.event === event);
    },
    finishDownload(error) {
      for (const { resolve, reject } of downloads.splice(0)) (error === undefined ? resolve(null) : reject(error));
    },
    remove() {
      delete (window as any).__KESTRIN_INTERNALS__;
      delete (window as any).__fakeNative;
    },
  };

  (window as any).__fakeNative = fake;
  (window as any).__KESTRIN_INTERNALS__ = {
    invoke(cmd: string, args: Record<string, unknown> = {}) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
      const plugin = cmd.startsWith('plugin:');
      // What the permission table answers before any plugin sees the call.
      if (plugin && allowed && !allowed.has(cmd)) return Promise.reject(refusal(cmd));
      // The shell opens only what its open pattern matches, whatever the page asks.
      if (cmd === 'plugin:shell|open' && openPattern && !openPattern.test(String(args?.path ?? ''))) {
        return Promise.reject(`address not allowed by the open pattern: ${String(args?.path ?? '')}`);
      }
      const handler = handlers.get(cmd);
      if (!handler) {
        if (plugin && !allowed) return Promise.reject(refusal(cmd));
        return Promise.reject(plugin ? `The fake native side has no answer for ${cmd}` : `Command ${cmd} not found`);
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
  return fake;
}
