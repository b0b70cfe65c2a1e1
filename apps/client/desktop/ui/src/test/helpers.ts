// Shared pieces of the unit tests: the cloud stand-in on loopback, an
// in-memory storage, and the fake native side with a test's own commands.

import { afterAll, beforeAll, beforeEach } from 'vitest';
import { startCloudStandin, type CloudStandin } from '../../../../../../tests/e2e/cloud-standin/server.mjs';
import type { KeyValueStorage } from '../lib/storage';
import type { AnalyticsClient } from '../services/analytics/analyticsClient';
import { installFakeNative as installFake, type FakeCommand, type FakeNative } from './fakeNative';
import permissionTable from './permissionTable.json';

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

export type CommandHandler = FakeCommand;
export type { FakeNative };

/**
 * Puts the fake native side on the window, as the native program would, with
 * extra commands; plugin commands pass the program's permission table first.
 */
export function installFakeNative(commands: Record<string, CommandHandler> = {}, label = 'main'): FakeNative {
  return installFake({ label, commands, permissionTable });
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

/** The fake native side with any of its options; plugin commands pass the program's permission table. */
export function installFakeNativeWith(options: Omit<import('./fakeNative').FakeNativeOptions, 'permissionTable'>): FakeNative {
  return installFake({ ...options, permissionTable });
}

/** One call the interface made of the analytics client: the method and its arguments. */
export type AnalyticsCall = [method: string, ...args: unknown[]];

/** An analytics client that only records what it is asked to do. */
export function recordingAnalyticsClient(): AnalyticsClient & { calls: AnalyticsCall[] } {
  const calls: AnalyticsCall[] = [];
  const record =
    (method: string) =>
    (...args: unknown[]) =>
      void calls.push([method, ...args]);
  return {
    calls,
    track: record('track'),
    identify: record('identify'),
    reset: record('reset'),
    people: { set: record('people.set'), set_once: record('people.set_once'), increment: record('people.increment') },
  };
}
