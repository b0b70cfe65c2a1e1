// Client of the hosted authentication service. It keeps the hosted session
// (from provider sign-in and sign-in links) in the web view's local storage,
// renews it before it runs out, and reports every change to its subscribers.
// A new subscriber first hears "INITIAL_SESSION" with the session as it stands
// once the client has finished starting.

import { checkedServiceUrl } from '../../../config/apiConfig';
import { settings } from '../../../config/settings';
import { isDesktop } from '../../../bridge/native';
import { guardedStorage, isPlainObject, type KeyValueStorage } from '../../../lib/storage';
import { readTokenClaims } from '../../../lib/jwt';

export type HostedAuthEvent = 'INITIAL_SESSION' | 'SIGNED_IN' | 'SIGNED_OUT' | 'TOKEN_REFRESHED' | 'PASSWORD_RECOVERY';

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

export interface OAuthSignInOptions {
  provider: string;
  options: {
    redirectTo: string;
    queryParams?: Record<string, string>;
    /** Only build the address; the caller sends the user there. */
    skipBrowserRedirect?: boolean;
  };
}

export interface HostedAuthClient {
  getSession(): Promise<{ data: { session: HostedSession | null }; error: Error | null }>;
  onAuthStateChange(listener: HostedAuthListener): { unsubscribe(): void };
  signOut(): Promise<{ error: Error | null }>;
  /** Begins a PKCE flow: stores its code verifier and answers the authorisation address. */
  signInWithOAuth?(request: OAuthSignInOptions): Promise<{ data: { url: string | null }; error: Error | null }>;
  /** Exchanges an authorisation code for a session, with the verifier of the flow begun last. */
  exchangeCodeForSession?(code: string): Promise<{ data: { session: HostedSession | null }; error: Error | null }>;
  setSession?(tokens: { access_token: string; refresh_token: string }): Promise<{ data: { session: HostedSession | null }; error: Error | null }>;
  updateUser?(attributes: { password: string }): Promise<{ data: { user: HostedUser | null }; error: Error | null }>;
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
  /** Take up a code or session tokens from the page address at start (plain browser only). */
  detectSessionInUrl?: boolean;
}

export const HOSTED_SESSION_KEY = 'kestrin-hosted-auth-session';
/** Where a begun PKCE flow keeps its verifier: a JSON text, "{verifier}" or "{verifier}/{flow}". */
export const CODE_VERIFIER_SUFFIX = '-code-verifier';
export function verifierKeyFor(storageKey: string = HOSTED_SESSION_KEY): string {
  return `${storageKey}${CODE_VERIFIER_SUFFIX}`;
}
/** The longest wait a timer takes (2^31 - 1 ms); longer waits are taken in steps. */
export const MAX_TIMER_DELAY_MS = 2_147_483_647;

/** An error answer's text: msg, error_description, error.message or error. */
export function hostedErrorMessage(body: unknown, fallback: string): string {
  if (!isPlainObject(body)) return fallback;
  for (const key of ['msg', 'error_description', 'message'] as const) {
    const value = body[key];
    if (typeof value === 'string' && value !== '') return value;
  }
  if (isPlainObject(body.error) && typeof body.error.message === 'string' && body.error.message !== '') return body.error.message;
  if (typeof body.error === 'string' && body.error !== '') return body.error;
  return fallback;
}

function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** A fresh PKCE verifier (43 characters of the unreserved set). */
export function newCodeVerifier(): string {
  return base64Url(crypto.getRandomValues(new Uint8Array(32)));
}

/** The S256 challenge of a verifier. */
export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

/** The verifier in a stored entry: JSON-unquoted when it parses, then the text before the first "/". */
export function verifierFromEntry(raw: string | null): string {
  if (raw === null) return '';
  let text = raw;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (typeof parsed === 'string') text = parsed;
  } catch {
    /* stored as plain text */
  }
  return text.split('/')[0] ?? '';
}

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
  const verifierKey = verifierKeyFor(storageKey);
  let session: HostedSession | null = null;
  let refreshTimer: ReturnType<typeof setTimeout> | undefined;
  let running: Promise<HostedSession | null> | undefined;
  // Bumped by every change of session made outside a refresh (sign-in,
  // sign-out, a set session). A refresh that started under an older
  // generation drops its answer: it must not bring back a session the user
  // has left, nor replace a newer one.
  let generation = 0;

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

  function replace(next: HostedSession | null) {
    generation += 1;
    running = undefined;
    store(next);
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

  function headers(bearer: string = options.key): Record<string, string> {
    return { 'Content-Type': 'application/json', apikey: options.key, Authorization: `Bearer ${bearer}` };
  }

  async function requestRefresh(refreshToken: string): Promise<HostedSession> {
    let response: Response;
    try {
      response = await fetchFn(`${baseUrl}/auth/v1/token?grant_type=refresh_token`, {
        method: 'POST',
        headers: headers(),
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
    const startedIn = generation;
    const stale = () => startedIn !== generation;
    const attempt: Promise<HostedSession | null> = (async () => {
      for (let tries = 0; ; tries++) {
        try {
          const next = await requestRefresh(current.refresh_token);
          if (stale()) return session;
          store(next);
          return next;
        } catch (error) {
          if (stale()) return session;
          if (error instanceof RetryableError && tries < retryDelays.length) {
            await new Promise((resolve) => setTimeout(resolve, retryDelays[tries]));
            if (stale()) return session;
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
      if (running === attempt) running = undefined;
    });
    running = attempt;
    return attempt;
  }

  function schedule(delayOverride?: number) {
    if (refreshTimer !== undefined) clearTimeout(refreshTimer);
    refreshTimer = undefined;
    if (!session) return;
    const due = delayOverride ?? Math.max(0, session.expires_at * 1000 - marginMs - Date.now());
    // A timer longer than its limit fires at once; a far expiry is reached in
    // steps instead, each one checking again.
    if (due > MAX_TIMER_DELAY_MS) {
      refreshTimer = setTimeout(() => {
        refreshTimer = undefined;
        schedule();
      }, MAX_TIMER_DELAY_MS);
      return;
    }
    refreshTimer = setTimeout(() => {
      refreshTimer = undefined;
      const before = session;
      const startedIn = generation;
      void refresh().then((after) => {
        if (startedIn !== generation) return;
        if (before && !after) notify('SIGNED_OUT');
        else if (after && after !== before) notify('TOKEN_REFRESHED');
      });
    }, due);
  }

  async function tokenRequest(grant: string, body: Record<string, unknown>): Promise<HostedSession> {
    const response = await fetchFn(`${baseUrl}/auth/v1/token?grant_type=${grant}`, {
      method: 'POST',
      headers: headers(),
      body: JSON.stringify(body),
    });
    const answer: unknown = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(hostedErrorMessage(answer, `Token request failed (${response.status})`));
    const next = sessionFromTokenAnswer(answer, Date.now());
    if (!next) throw new Error('The token answer holds no session');
    return next;
  }

  function signIn(next: HostedSession) {
    replace(next);
    notify('SIGNED_IN');
  }

  async function exchange(code: string): Promise<{ data: { session: HostedSession | null }; error: Error | null }> {
    const verifier = verifierFromEntry(storage.getItem(verifierKey));
    if (verifier === '') return { data: { session: null }, error: new Error('No code verifier is stored for this sign-in') };
    try {
      const next = await tokenRequest('pkce', { auth_code: code, code_verifier: verifier });
      storage.removeItem(verifierKey);
      signIn(next);
      return { data: { session: next }, error: null };
    } catch (error) {
      return { data: { session: null }, error: failure(error, 'Code exchange failed') };
    }
  }

  async function adopt({ access_token, refresh_token }: { access_token: string; refresh_token: string }) {
    try {
      const response = await fetchFn(`${baseUrl}/auth/v1/user`, { headers: headers(access_token) });
      const user: unknown = await response.json().catch(() => ({}));
      if (!response.ok) throw new Error(hostedErrorMessage(user, `The session was refused (${response.status})`));
      const next = sessionFromTokenAnswer({ access_token, refresh_token, user }, Date.now());
      if (!next) throw new Error('The session holds no user');
      signIn(next);
      return { data: { session: next }, error: null };
    } catch (error) {
      return { data: { session: null as HostedSession | null }, error: failure(error, 'Failed to set the session') };
    }
  }

  // Outside the desktop shell the provider sends the page back with a code,
  // which only the verifier of the flow this page began can redeem. Tokens in
  // the address are not taken up here: a link carrying them is checked by the
  // page it leads to.
  async function detectInUrl(): Promise<void> {
    if (!options.detectSessionInUrl || typeof window === 'undefined') return;
    const code = new URLSearchParams(window.location.search).get('code');
    if (!code) return;
    const { error } = await exchange(code);
    if (error) console.warn('[HostedAuth] Code exchange from the address failed:', error.message);
  }

  const failure = (error: unknown, fallback: string) => (error instanceof Error ? error : new Error(fallback));

  const ready: Promise<void> = (async () => {
    session = readStored();
    if (session) {
      if (session.expires_at * 1000 - marginMs <= Date.now()) await refresh();
      else schedule();
    }
    await detectInUrl();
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
      const had = session;
      replace(null);
      storage.removeItem(verifierKey);
      if (had) {
        notify('SIGNED_OUT');
        // Ends the session at the service too; the local sign-out stands
        // whatever the service answers.
        try {
          await fetchFn(`${baseUrl}/auth/v1/logout`, { method: 'POST', headers: headers(had.access_token) });
        } catch {
          console.warn('[HostedAuth] The service could not be told about the sign-out');
        }
      }
      return { error: null };
    },
    async signInWithOAuth({ provider, options: flow }) {
      try {
        const verifier = newCodeVerifier();
        storage.setItem(verifierKey, JSON.stringify(verifier));
        const url = new URL(`${baseUrl}/auth/v1/authorize`);
        url.searchParams.set('provider', provider);
        url.searchParams.set('redirect_to', flow.redirectTo);
        url.searchParams.set('code_challenge', await codeChallenge(verifier));
        url.searchParams.set('code_challenge_method', 's256');
        for (const [key, value] of Object.entries(flow.queryParams ?? {})) url.searchParams.set(key, value);
        if (!flow.skipBrowserRedirect) window.location.assign(url.toString());
        return { data: { url: url.toString() }, error: null };
      } catch (error) {
        return { data: { url: null }, error: failure(error, 'Failed to build the sign-in address') };
      }
    },
    async exchangeCodeForSession(code) {
      await ready;
      return exchange(code);
    },
    async setSession(tokens) {
      await ready;
      return adopt(tokens);
    },
    async updateUser(attributes) {
      await ready;
      const current = session;
      if (!current) return { data: { user: null }, error: new Error('Auth session missing!') };
      try {
        const response = await fetchFn(`${baseUrl}/auth/v1/user`, {
          method: 'PUT',
          headers: headers(current.access_token),
          body: JSON.stringify(attributes),
        });
        const answer: unknown = await response.json().catch(() => ({}));
        if (!response.ok) return { data: { user: null }, error: new Error(hostedErrorMessage(answer, 'Failed to update the user')) };
        const user = isPlainObject(answer) && typeof answer.id === 'string' ? (answer as unknown as HostedUser) : current.user;
        return { data: { user }, error: null };
      } catch (error) {
        return { data: { user: null }, error: failure(error, 'Failed to update the user') };
      }
    },
  };
}

let shared: HostedAuthClient | undefined;

/** The one hosted-auth client of the page. */
export function getHostedAuthClient(): HostedAuthClient {
  shared ??= createHostedAuthClient({
    url: checkedServiceUrl(settings.hostedAuthUrl, settings.apiIsProduction),
    key: settings.hostedAuthKey,
    detectSessionInUrl: !isDesktop(),
  });
  return shared;
}
