// Client of the hosted authentication service. It keeps the hosted session
// (from provider sign-in and sign-in links) in the web view's local storage,
// renews it before it runs out, and reports every change to its subscribers.
// A new subscriber first hears "INITIAL_SESSION" with the session as it stands
// once the client has finished starting.

import { settings } from '../../config/settings';
import { guardedStorage, isPlainObject, type KeyValueStorage } from '../../lib/storage';
import { readTokenClaims } from '../../lib/jwt';

export type HostedAuthEvent = 'INITIAL_SESSION' | 'SIGNED_IN' | 'SIGNED_OUT' | 'TOKEN_REFRESHED';

export interface HostedUser {
  id: string;
  email?: string;
  user_metadata?: Record<string, unknown>;
}

export interface HostedSession {
  access_token: string;
  refresh_token: string;
  /** Seconds since the Unix epoch. */
  expires_at: number;
  user: HostedUser;
}

export type HostedAuthListener = (event: HostedAuthEvent, session: HostedSession | null) => void;

export interface HostedAuthClient {
  getSession(): Promise<{ data: { session: HostedSession | null }; error: Error | null }>;
  onAuthStateChange(listener: HostedAuthListener): { unsubscribe(): void };
  signOut(): Promise<{ error: Error | null }>;
}

export interface HostedAuthOptions {
  url: string;
  key: string;
  storage?: KeyValueStorage;
  storageKey?: string;
  fetchFn?: typeof fetch;
  /** Renew the session this long before it expires. */
  refreshMarginMs?: number;
  /** Waits between attempts while the service cannot be reached. */
  retryDelaysMs?: readonly number[];
}

export const HOSTED_SESSION_KEY = 'kestrin-hosted-auth-session';

class RetryableError extends Error {}

function parseSession(value: unknown): HostedSession | null {
  if (!isPlainObject(value)) return null;
  const { access_token, refresh_token, expires_at, user } = value;
  if (typeof access_token !== 'string' || access_token === '') return null;
  if (typeof refresh_token !== 'string') return null;
  if (typeof expires_at !== 'number' || !Number.isFinite(expires_at)) return null;
  if (!isPlainObject(user) || typeof user.id !== 'string') return null;
  return {
    access_token,
    refresh_token,
    expires_at,
    user: {
      id: user.id,
      email: typeof user.email === 'string' ? user.email : undefined,
      user_metadata: isPlainObject(user.user_metadata) ? user.user_metadata : undefined,
    },
  };
}

/** Builds a session from a token answer; the user comes from the answer or the token's claims. */
export function sessionFromTokenAnswer(body: unknown, nowMs: number): HostedSession | null {
  if (!isPlainObject(body)) return null;
  const access = body.access_token;
  const refresh = body.refresh_token;
  if (typeof access !== 'string' || access === '' || typeof refresh !== 'string') return null;
  const claims = readTokenClaims(access);
  let expiresAt: number;
  if (typeof body.expires_at === 'number') expiresAt = body.expires_at;
  else if (typeof body.expires_in === 'number') expiresAt = Math.floor(nowMs / 1000) + body.expires_in;
  else if (typeof claims?.exp === 'number') expiresAt = claims.exp;
  else expiresAt = Math.floor(nowMs / 1000) + 3600;
  const user = isPlainObject(body.user) ? body.user : claims;
  const id = user && typeof user.id === 'string' ? user.id : typeof claims?.sub === 'string' ? claims.sub : undefined;
  if (!id) return null;
  return parseSession({
    access_token: access,
    refresh_token: refresh,
    expires_at: expiresAt,
    user: { id, email: user?.email, user_metadata: user?.user_metadata },
  });
}

export function createHostedAuthClient(options: HostedAuthOptions): HostedAuthClient {
  const storage = options.storage ?? guardedStorage();
  const storageKey = options.storageKey ?? HOSTED_SESSION_KEY;
  const fetchFn = options.fetchFn ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const marginMs = options.refreshMarginMs ?? 60_000;
  const retryDelays = options.retryDelaysMs ?? [1000, 2000, 4000, 8000, 16000];
  const baseUrl = options.url.replace(/\/+$/, '');

  const listeners = new Set<HostedAuthListener>();
  let session: HostedSession | null = null;
  let refreshTimer: ReturnType<typeof setTimeout> | undefined;
  let running: Promise<HostedSession | null> | undefined;

  function readStored(): HostedSession | null {
    const raw = storage.getItem(storageKey);
    if (raw === null) return null;
    try {
      return parseSession(JSON.parse(raw));
    } catch {
      return null;
    }
  }

  function store(next: HostedSession | null) {
    session = next;
    if (next) storage.setItem(storageKey, JSON.stringify(next));
    else storage.removeItem(storageKey);
    schedule();
  }

  function notify(event: HostedAuthEvent) {
    for (const listener of [...listeners]) {
      try {
        listener(event, session);
      } catch (error) {
        console.error('[HostedAuth] Listener failed:', error);
      }
    }
  }

  async function requestRefresh(refreshToken: string): Promise<HostedSession> {
    let response: Response;
    try {
      response = await fetchFn(`${baseUrl}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', apikey: options.key, Authorization: `Bearer ${options.key}` },
        body: JSON.stringify({ refresh_token: refreshToken }),
      });
    } catch {
      throw new RetryableError('The authentication service cannot be reached');
    }
    if (response.status >= 500) throw new RetryableError(`The authentication service answered ${response.status}`);
    const body: unknown = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(`Session refresh refused (${response.status})`);
    const next = sessionFromTokenAnswer(body, Date.now());
    if (!next) throw new Error('Session refresh answer holds no session');
    return next;
  }

  // Renews the session, waiting out a missing network (the program may start
  // before the network is up). A refusal by the service ends the session.
  function refresh(): Promise<HostedSession | null> {
    if (running) return running;
    const current = session;
    if (!current) return Promise.resolve(null);
    running = (async () => {
      for (let attempt = 0; ; attempt++) {
        try {
          const next = await requestRefresh(current.refresh_token);
          store(next);
          return next;
        } catch (error) {
          if (error instanceof RetryableError && attempt < retryDelays.length) {
            await new Promise((resolve) => setTimeout(resolve, retryDelays[attempt]));
            continue;
          }
          if (error instanceof RetryableError) {
            console.warn('[HostedAuth] Session refresh postponed: the service cannot be reached');
            schedule(retryDelays[retryDelays.length - 1] ?? 30_000);
            return session;
          }
          console.warn('[HostedAuth] Session refresh refused; signing out');
          store(null);
          return null;
        }
      }
    })().finally(() => {
      running = undefined;
    });
    return running;
  }

  function schedule(delayOverride?: number) {
    if (refreshTimer !== undefined) clearTimeout(refreshTimer);
    refreshTimer = undefined;
    if (!session) return;
    const delay = delayOverride ?? Math.max(0, session.expires_at * 1000 - marginMs - Date.now());
    refreshTimer = setTimeout(() => {
      refreshTimer = undefined;
      const before = session;
      void refresh().then((after) => {
        if (before && !after) notify('SIGNED_OUT');
        else if (after && after !== before) notify('TOKEN_REFRESHED');
      });
    }, delay);
  }

  const ready: Promise<void> = (async () => {
    session = readStored();
    if (!session) return;
    if (session.expires_at * 1000 - marginMs <= Date.now()) {
      await refresh();
    } else {
      schedule();
    }
  })();

  return {
    async getSession() {
      await ready;
      return { data: { session }, error: null };
    },
    onAuthStateChange(listener) {
      listeners.add(listener);
      void ready.then(() => {
        if (listeners.has(listener)) listener('INITIAL_SESSION', session);
      });
      return {
        unsubscribe() {
          listeners.delete(listener);
        },
      };
    },
    async signOut() {
      await ready;
      const had = session !== null;
      store(null);
      if (had) notify('SIGNED_OUT');
      return { error: null };
    },
  };
}

let shared: HostedAuthClient | undefined;

/** The one hosted-auth client of the page. */
export function getHostedAuthClient(): HostedAuthClient {
  shared ??= createHostedAuthClient({ url: settings.hostedAuthUrl, key: settings.hostedAuthKey });
  return shared;
}
