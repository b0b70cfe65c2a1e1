// A fake of the native program for browser tests, installed before any page
// script runs. It answers the commands the frame uses, records every call and
// emitted event on window.__fakeNative, and keeps its preferences file in
// local storage so it survives a reload, like the real file does.

export interface FakeNativeOptions {
  label?: string;
  /** Preferences file content at the first load. */
  preferences?: Record<string, unknown>;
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
  };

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
