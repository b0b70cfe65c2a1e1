// Shared pieces of the unit tests: the cloud stand-in on loopback, an
// in-memory storage, and a scriptable fake of the native program's bridge.

import { afterAll, beforeAll, beforeEach } from 'vitest';
import { startCloudStandin, type CloudStandin } from '../../../../../../tests/e2e/cloud-standin/server.mjs';
import type { KeyValueStorage } from '../lib/storage';
import type { ShellInternals } from '../bridge/native';

export function useCloudStandin(): () => CloudStandin {
  let standin: CloudStandin | undefined;
  beforeAll(async () => {
    standin = await startCloudStandin({ quiet: true });
  });
  afterAll(async () => {
    await standin?.close();
  });
  beforeEach(() => {
    standin?.reset();
  });
  return () => {
    if (!standin) throw new Error('the stand-in has not started');
    return standin;
  };
}

export function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (key) => data.get(key) ?? null,
    setItem: (key, value) => void data.set(key, value),
    removeItem: (key) => void data.delete(key),
  };
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeNative {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emitted: { event: string; payload: unknown }[];
  handlers: Map<string, CommandHandler>;
  /** Delivers an event from the native side to the page's listeners. */
  send(event: string, payload: unknown): void;
  remove(): void;
}

/** Puts a fake bridge object on the window, as the native program would. */
export function installFakeNative(commands: Record<string, CommandHandler> = {}, label = 'main'): FakeNative {
  const callbacks = new Map<number, (message: unknown) => void>();
  const listeners: { event: string; eventId: number; handler: number }[] = [];
  let nextId = 1;
  const fake: FakeNative = {
    calls: [],
    emitted: [],
    handlers: new Map(Object.entries(commands)),
    send(event, payload) {
      for (const listener of listeners.filter((candidate) => candidate.event === event)) {
        callbacks.get(listener.handler)?.({ event, id: listener.eventId, payload });
      }
    },
    remove() {
      delete window.__KESTRIN_INTERNALS__;
    },
  };
  const internals: ShellInternals = {
    async invoke(cmd, args = {}) {
      fake.calls.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const eventId = nextId++;
        listeners.push({ event: String(args.event), eventId, handler: Number(args.handler) });
        return eventId;
      }
      if (cmd === 'plugin:event|unlisten') {
        const index = listeners.findIndex((candidate) => candidate.eventId === args.eventId);
        if (index >= 0) listeners.splice(index, 1);
        return null;
      }
      if (cmd === 'plugin:event|emit') {
        fake.emitted.push({ event: String(args.event), payload: args.payload });
        return null;
      }
      const handler = fake.handlers.get(cmd);
      if (!handler) throw `Command ${cmd} not found`;
      return handler(args);
    },
    transformCallback(callback) {
      const id = nextId++;
      callbacks.set(id, callback);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    metadata: { currentWindow: { label } },
  };
  window.__KESTRIN_INTERNALS__ = internals;
  return fake;
}

/** Everything the console was given while fn ran, as one text. */
export async function captureConsole(fn: () => Promise<unknown> | unknown): Promise<string> {
  const lines: string[] = [];
  const methods = ['log', 'info', 'warn', 'error', 'debug'] as const;
  const originals = methods.map((name) => console[name]);
  for (const name of methods) {
    console[name] = (...args: unknown[]) => {
      lines.push(args.map((arg) => (typeof arg === 'string' ? arg : safeJson(arg))).join(' '));
    };
  }
  try {
    await fn();
  } finally {
    methods.forEach((name, index) => (console[name] = originals[index]));
  }
  return lines.join('\n');
}

function safeJson(value: unknown): string {
  try {
    return value instanceof Error ? `${value.name}: ${value.message}` : JSON.stringify(value);
  } catch {
    return String(value);
  }
}

/** A token whose claims are readable (the signature is not checked by the interface). */
export function unsignedToken(claims: Record<string, unknown>): string {
  const part = (value: unknown) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${part({ alg: 'none', typ: 'JWT' })}.${part(claims)}.signature`;
}

/** A hosted-auth client that never has a session (for services under test). */
export const noHostedSession = {
  getSession: async () => ({ data: { session: null }, error: null }),
  onAuthStateChange: () => ({ unsubscribe() {} }),
  signOut: async () => ({ error: null }),
};
