import { afterEach, describe, expect, it, vi } from 'vitest';
import { AUTH_EXPIRY_KEY, AUTH_TOKEN_KEY } from './authService';
import { computeInitialSession, createAuthStore } from './authStore';
import { startSessionEvents } from './sessionEvents';
import { memoryStorage, unsignedToken } from '../../../test/helpers';

const NOW = Date.UTC(2025, 4, 1, 8, 0, 0);
const ahead = String(NOW + 60_000);

afterEach(() => {
  vi.useRealTimers();
});

describe('initial session', () => {
  const full = unsignedToken({ sub: 'user-1', email: 'ada@example.com', user_metadata: { full_name: 'Ada L', display_name: 'Ada' } });
  it.each([
    ['no token', {}, null],
    ['no expiry', { [AUTH_TOKEN_KEY]: full }, null],
    ['unreadable expiry', { [AUTH_TOKEN_KEY]: full, [AUTH_EXPIRY_KEY]: 'soon' }, null],
    ['expired at this very moment', { [AUTH_TOKEN_KEY]: full, [AUTH_EXPIRY_KEY]: String(NOW) }, null],
    ['token without readable claims', { [AUTH_TOKEN_KEY]: 'opaque', [AUTH_EXPIRY_KEY]: ahead }, null],
    ['full claims', { [AUTH_TOKEN_KEY]: full, [AUTH_EXPIRY_KEY]: ahead }, { id: 'user-1', email: 'ada@example.com', name: 'Ada L' }],
    [
      'display name only',
      { [AUTH_TOKEN_KEY]: unsignedToken({ sub: 'u', email: 'g@x.io', user_metadata: { display_name: 'G' } }), [AUTH_EXPIRY_KEY]: ahead },
      { id: 'u', email: 'g@x.io', name: 'G' },
    ],
    [
      'e-mail only: id and name from it',
      { [AUTH_TOKEN_KEY]: unsignedToken({ email: 'grace@navy.mil' }), [AUTH_EXPIRY_KEY]: ahead },
      { id: 'grace@navy.mil', email: 'grace@navy.mil', name: 'grace' },
    ],
    [
      'sub only: it stands in for the e-mail',
      { [AUTH_TOKEN_KEY]: unsignedToken({ sub: 'abc@host' }), [AUTH_EXPIRY_KEY]: ahead },
      { id: 'abc@host', email: 'abc@host', name: 'abc' },
    ],
  ])('%s', (_name, stored, user) => {
    const session = computeInitialSession(memoryStorage(stored), NOW);
    expect(session.user).toEqual(user);
    expect(session.isAuthenticated).toBe(user !== null);
    expect(session.isLoading).toBe(user === null);
    expect(session.error).toBeNull();
  });
});

describe('the start-up gate event', () => {
  function setup(signedIn: boolean) {
    vi.useFakeTimers({ now: NOW });
    const store = createAuthStore(
      signedIn
        ? { user: { id: 'u', email: 'e@x.io', name: 'e' }, isAuthenticated: true, isLoading: false, error: null }
        : { user: null, isAuthenticated: false, isLoading: true, error: null },
    );
    const emitted: string[] = [];
    const stop = startSessionEvents(store, {
      emitFn: async (event) => {
        emitted.push(event);
      },
    });
    return { store, emitted, stop };
  }

  it('goes out once, 3 s after a signed-in start', () => {
    const { emitted } = setup(true);
    vi.advanceTimersByTime(2999);
    expect(emitted).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(emitted).toEqual(['user_authenticated']);
    vi.advanceTimersByTime(60_000);
    expect(emitted).toEqual(['user_authenticated']);
  });

  it('goes out again on each change to signed in, a sign-out is announced, other changes are not', () => {
    const { store, emitted } = setup(true);
    vi.advanceTimersByTime(3000);
    store.getState().setLoading(true);
    store.getState().setAuthenticated(true, { id: 'u', email: 'e@x.io', name: 'other' });
    expect(emitted).toHaveLength(1);
    store.getState().reset();
    expect(emitted).toEqual(['user_authenticated', 'user_signed_out']);
    store.getState().setLoading(false);
    expect(emitted).toHaveLength(2);
    store.getState().setAuthenticated(true, { id: 'u', email: 'e@x.io', name: 'e' });
    expect(emitted).toEqual(['user_authenticated', 'user_signed_out', 'user_authenticated']);
  });

  it('a signed-out start stops loading after 10 s when nothing else settled it', () => {
    const { store, emitted } = setup(false);
    vi.advanceTimersByTime(9999);
    expect(store.getState().isLoading).toBe(true);
    vi.advanceTimersByTime(1);
    expect(store.getState().isLoading).toBe(false);
    expect(emitted).toEqual([]);
  });

  it('a failing emission does not stop the flow', () => {
    vi.useFakeTimers({ now: NOW });
    const store = createAuthStore({ user: null, isAuthenticated: false, isLoading: false, error: null });
    startSessionEvents(store, {
      emitFn: () => {
        throw new Error('bridge gone');
      },
    });
    expect(() => store.getState().setAuthenticated(true, null)).not.toThrow();
    expect(store.getState().isAuthenticated).toBe(true);
  });
});
