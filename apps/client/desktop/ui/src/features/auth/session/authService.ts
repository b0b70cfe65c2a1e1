// The e-mail session: sign-in and code verification against the service API,
// the tokens in local storage, their expiry and a single-flight refresh. Log
// lines say which call ran, where, for whom and what came back, never a token.

import { getApiConfig } from '../../../config/apiConfig';
import { isPlainObject, sessionStorageAdapter, type KeyValueStorage } from '../../../lib/storage';
import { getHostedAuthClient, type HostedAuthClient } from './hostedAuthClient';

export const AUTH_TOKEN_KEY = 'kestrin-auth-token';
export const AUTH_EXPIRY_KEY = 'kestrin-auth-expiry';
export const REFRESH_TOKEN_KEY = 'kestrin-refresh-token';
export const MAX_TOKEN_LIFESPAN_MS = 900_000;
export const LOGIN_PATH = '/login';
export const DEFAULT_TOKEN_LIFETIME_S = 3600;

export class AuthenticationError extends Error {
  readonly statusCode?: number;
  constructor(message: string, statusCode?: number) {
    super(message);
    this.name = 'AuthenticationError';
    this.statusCode = statusCode;
  }
}

/** The README's section on the service a build talks to and the local stand-in. */
export const STANDIN_HELP = 'README, "Which cloud service a build talks to"';

/**
 * What a request that never reached the service says: the service's address
 * and, for a build pointed at a placeholder address (a name under .example,
 * as the default build's), where to read how to try the program against the
 * local stand-in.
 */
export function unreachableServiceText(url: string): string {
  let origin = url;
  let placeholder = false;
  try {
    const parsed = new URL(url);
    origin = parsed.origin;
    placeholder = parsed.hostname === 'example' || parsed.hostname.endsWith('.example');
  } catch {
    /* keep the text as given */
  }
  const text = `Cannot reach the Kestrin service at ${origin}.`;
  return placeholder
    ? `${text} This build points at a placeholder address that no server answers; to try Kestrin, build it against the local stand-in (${STANDIN_HELP}).`
    : `${text} Check the connection and try again.`;
}

/** Sends a request; one that fails before any answer (no such host, refused, offline) fails with `unreachableServiceText`. */
async function reachService(fetchFn: typeof fetch, url: string, init: RequestInit): Promise<Response> {
  try {
    return await fetchFn(url, init);
  } catch (failure) {
    // Browsers report a request that got no answer as a TypeError ("Load failed", "Failed to fetch").
    if (failure instanceof TypeError) throw new AuthenticationError(unreachableServiceText(url));
    throw failure;
  }
}

export interface AuthState {
  token: string | null;
  expiresAt: number | null;
  isAuthenticated: boolean;
  isLoading: boolean;
}

export interface WindowNavigator {
  navigateTo(path: string): void;
}

export const windowNavigator: WindowNavigator = {
  navigateTo(path) {
    window.location.assign(path);
  },
};

// --- Reading token answers -------------------------------------------------
// Answers come flat ({access_token, ...}) or wrapped ({ok, data: {session}}).

function wrappedSession(body: Record<string, unknown>): Record<string, unknown> | null {
  if (body.ok !== true || !isPlainObject(body.data) || !isPlainObject(body.data.session)) return null;
  return body.data.session;
}

function isWrapped(body: Record<string, unknown>): boolean {
  return 'ok' in body && 'data' in body;
}

function extractText(body: unknown, key: string): string | null {
  if (!isPlainObject(body)) return null;
  if (isWrapped(body)) {
    const session = wrappedSession(body);
    const value = session?.[key];
    return typeof value === 'string' ? value : null;
  }
  const value = body[key];
  return typeof value === 'string' ? value : null;
}

export function extractAccessToken(body: unknown): string | null {
  return extractText(body, 'access_token');
}

export function extractRefreshToken(body: unknown): string | null {
  return extractText(body, 'refresh_token');
}

export function extractExpiresIn(body: unknown): number {
  if (!isPlainObject(body)) return DEFAULT_TOKEN_LIFETIME_S;
  if (isWrapped(body)) {
    const value = wrappedSession(body)?.expires_in;
    return typeof value === 'number' && value !== 0 && Number.isFinite(value) ? value : DEFAULT_TOKEN_LIFETIME_S;
  }
  const value = body.expires_in;
  return typeof value === 'number' && Number.isFinite(value) ? value : DEFAULT_TOKEN_LIFETIME_S;
}

/** Now plus the lifetime, but never more than 15 minutes ahead. */
export function calculateExpirationTime(expiresInSeconds: number, now: number = Date.now()): number {
  return now + Math.min(expiresInSeconds * 1000, MAX_TOKEN_LIFESPAN_MS);
}

export function formatBearerToken(token: string | null | undefined): string | null {
  if (token === null || token === undefined || token.trim() === '') return null;
  return `Bearer ${token}`;
}

/**
 * The message of a refused sign-in: the service's own words when the body is
 * a JSON error object (error.message, message, msg, error_description),
 * otherwise the body text as it came.
 */
export function signInFailureText(body: string): string {
  try {
    const parsed: unknown = JSON.parse(body);
    if (isPlainObject(parsed)) {
      const nested = nestedErrorMessage(parsed);
      if (nested) return nested;
      for (const key of ['message', 'msg', 'error_description', 'error'] as const) {
        const value = parsed[key];
        if (typeof value === 'string' && value !== '') return value;
      }
    }
  } catch {
    /* not JSON: the text itself */
  }
  return body === '' ? 'Authentication failed' : body;
}

function parseWholeNumber(text: string | null): number | null {
  if (text === null || !/^-?\d+$/.test(text.trim())) return null;
  const value = Number(text.trim());
  return Number.isSafeInteger(value) ? value : null;
}

// --- The service -----------------------------------------------------------

export interface AuthServiceOptions {
  storage?: KeyValueStorage;
  navigator?: WindowNavigator;
  baseUrl?: string;
  fetchFn?: typeof fetch;
  hostedClient?: HostedAuthClient;
}

export interface SignInCredentials {
  email: string;
  password: string;
}

export class AuthService {
  readonly storage: KeyValueStorage;
  readonly navigator: WindowNavigator;
  readonly baseUrl: string;
  readonly fetchFn: typeof fetch;
  isLoading = false;
  #hostedToken: string | null = null;
  #runningRefresh: Promise<boolean> | null = null;
  // Bumped whenever the stored session is replaced or removed, so a refresh
  // answered afterwards knows its tokens are no longer the current ones.
  #tokenGeneration = 0;

  constructor(options: AuthServiceOptions = {}) {
    this.storage = options.storage ?? sessionStorageAdapter;
    this.navigator = options.navigator ?? windowNavigator;
    this.baseUrl = (options.baseUrl ?? getApiConfig().baseUrl).replace(/\/+$/, '');
    this.fetchFn = options.fetchFn ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
    const hosted = options.hostedClient ?? getHostedAuthClient();
    // Follow the hosted session, including the client's own renewals.
    hosted.onAuthStateChange((event, session) => {
      if (session?.access_token) this.#hostedToken = session.access_token;
      else if (event === 'SIGNED_OUT') this.#hostedToken = null;
    });
    hosted
      .getSession()
      .then(({ data }) => {
        if (data.session?.access_token) this.#hostedToken = data.session.access_token;
      })
      .catch(() => undefined);
  }

  async signIn({ email, password }: SignInCredentials): Promise<void> {
    this.isLoading = true;
    try {
      const url = `${this.baseUrl}/v1/auth/signin`;
      console.log('[AuthService] Signing in', { url, email });
      const response = await reachService(this.fetchFn, url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password }),
      });
      console.log('[AuthService] Sign-in response', { status: response.status });
      if (!response.ok) {
        let message = 'Authentication failed';
        try {
          message = signInFailureText(await response.text());
        } catch {
          /* keep the generic text */
        }
        throw new AuthenticationError(message, response.status);
      }
      const body: unknown = await response.json().catch(() => null);
      const accessToken = extractAccessToken(body);
      const refreshToken = extractRefreshToken(body);
      console.log('[AuthService] Sign-in tokens', { hasAccessToken: accessToken !== null, hasRefreshToken: refreshToken !== null });
      if (!accessToken) throw new AuthenticationError('Invalid response: missing access_token');
      this.storeTokens(accessToken, refreshToken, extractExpiresIn(body));
    } finally {
      this.isLoading = false;
    }
  }

  /** Stores an access token, its capped expiry and, when one came, the refresh token. */
  storeTokens(accessToken: string, refreshToken: string | null, expiresIn: number): void {
    this.#tokenGeneration += 1;
    this.storage.setItem(AUTH_TOKEN_KEY, accessToken);
    this.storage.setItem(AUTH_EXPIRY_KEY, String(calculateExpirationTime(expiresIn)));
    if (refreshToken) this.storage.setItem(REFRESH_TOKEN_KEY, refreshToken);
  }

  getToken(): string | null {
    return this.#hostedToken ?? this.storage.getItem(AUTH_TOKEN_KEY);
  }

  getExpirationTime(): number | null {
    return parseWholeNumber(this.storage.getItem(AUTH_EXPIRY_KEY));
  }

  isTokenExpired(): boolean {
    if (!this.getToken()) return true;
    const expiry = this.getExpirationTime();
    if (expiry === null) return true;
    return Date.now() >= expiry;
  }

  refreshToken(): Promise<boolean> {
    if (this.#runningRefresh) return this.#runningRefresh;
    const stored = this.storage.getItem(REFRESH_TOKEN_KEY);
    if (!stored) return Promise.resolve(false);
    this.#runningRefresh = this.performTokenRefresh(stored).finally(() => {
      this.#runningRefresh = null;
    });
    return this.#runningRefresh;
  }

  async performTokenRefresh(refreshToken: string): Promise<boolean> {
    const startedIn = this.#tokenGeneration;
    // A sign-in, a sign-out (which may remove the keys directly) or another
    // refresh while this one was on its way has replaced what it would renew.
    const superseded = () => startedIn !== this.#tokenGeneration || this.storage.getItem(REFRESH_TOKEN_KEY) !== refreshToken;
    try {
      const url = `${this.baseUrl}/v1/auth/refresh`;
      console.log('[AuthService] Refreshing the session', { url });
      const response = await this.fetchFn(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ refresh_token: refreshToken }),
      });
      console.log('[AuthService] Refresh response', { status: response.status });
      if (!response.ok) return false;
      const body: unknown = await response.json();
      const accessToken = extractAccessToken(body);
      if (!accessToken) return false;
      if (superseded()) {
        console.log('[AuthService] Refresh answer dropped: the session changed meanwhile');
        return false;
      }
      this.storeTokens(accessToken, extractRefreshToken(body), extractExpiresIn(body));
      return true;
    } catch (error) {
      console.warn('[AuthService] Refresh failed:', error instanceof Error ? error.message : 'unknown error');
      return false;
    }
  }

  clearTokens(): void {
    this.#tokenGeneration += 1;
    this.storage.removeItem(AUTH_TOKEN_KEY);
    this.storage.removeItem(AUTH_EXPIRY_KEY);
    this.storage.removeItem(REFRESH_TOKEN_KEY);
  }

  clearHostedTokenCache(): void {
    this.#hostedToken = null;
  }

  logout(): void {
    this.clearTokens();
    this.navigator.navigateTo(LOGIN_PATH);
  }

  getAuthState(): AuthState {
    const token = this.getToken();
    return {
      token,
      expiresAt: this.getExpirationTime(),
      isAuthenticated: token !== null && token !== '' && !this.isTokenExpired(),
      isLoading: this.isLoading,
    };
  }

  getAuthorizationHeader(): string | null {
    return formatBearerToken(this.getToken());
  }
}

let shared: AuthService | undefined;

export function getAuthService(): AuthService {
  shared ??= new AuthService();
  return shared;
}

// --- Account calls ----------------------------------------------------------

async function readJsonObject(response: Response): Promise<Record<string, unknown>> {
  try {
    const body: unknown = await response.json();
    return isPlainObject(body) ? body : {};
  } catch {
    return {};
  }
}

function nestedErrorMessage(body: Record<string, unknown>): string | undefined {
  const error = body.error;
  if (isPlainObject(error) && typeof error.message === 'string' && error.message !== '') return error.message;
  return undefined;
}

interface AccountCallOptions {
  baseUrl?: string;
  fetchFn?: typeof fetch;
}

function callTarget(options: AccountCallOptions) {
  return {
    baseUrl: (options.baseUrl ?? getApiConfig().baseUrl).replace(/\/+$/, ''),
    fetchFn: options.fetchFn ?? ((...args: Parameters<typeof fetch>) => fetch(...args)),
  };
}

function postJson(fetchFn: typeof fetch, url: string, body: Record<string, unknown>) {
  return reachService(fetchFn, url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
}

export async function signup(email: string, password: string, fullName?: string, options: AccountCallOptions = {}): Promise<Record<string, unknown>> {
  const { baseUrl, fetchFn } = callTarget(options);
  const url = `${baseUrl}/v1/auth/signup`;
  const payload: Record<string, unknown> = { email, password };
  if (fullName !== undefined && fullName.trim() !== '') payload.full_name = fullName.trim();
  console.log('[Auth/Signup] Signing up', { url, email });
  const response = await postJson(fetchFn, url, payload);
  const body = await readJsonObject(response);
  console.log('[Auth/Signup] Response', { status: response.status });
  if (!response.ok) {
    const message = nestedErrorMessage(body) ?? (typeof body.message === 'string' && body.message !== '' ? body.message : 'Sign up failed');
    throw new AuthenticationError(message, response.status);
  }
  return body;
}

export async function verifyOtp(email: string, token: string, options: AccountCallOptions & { service?: AuthService } = {}): Promise<Record<string, unknown>> {
  const { baseUrl, fetchFn } = callTarget(options);
  const url = `${baseUrl}/v1/auth/verify-otp`;
  console.log('[Auth/VerifyOTP] Verifying code', { url, email });
  const response = await postJson(fetchFn, url, { email, token });
  const body = await readJsonObject(response);
  if (!response.ok) {
    console.log('[Auth/VerifyOTP] Response', { status: response.status });
    throw new AuthenticationError(nestedErrorMessage(body) ?? 'Verification failed', response.status);
  }
  const accessToken = extractAccessToken(body);
  const refreshToken = extractRefreshToken(body);
  console.log('[Auth/VerifyOTP] Response', {
    status: response.status,
    hasAccessToken: accessToken !== null,
    hasRefreshToken: refreshToken !== null,
  });
  if (accessToken) {
    (options.service ?? getAuthService()).storeTokens(accessToken, refreshToken, extractExpiresIn(body));
  }
  return body;
}

export async function forgotPassword(email: string, redirectTo?: string, options: AccountCallOptions = {}): Promise<Record<string, unknown>> {
  const { baseUrl, fetchFn } = callTarget(options);
  const url = `${baseUrl}/v1/auth/forgot-password`;
  const payload: Record<string, unknown> = { email };
  if (redirectTo !== undefined) payload.redirectTo = redirectTo;
  console.log('[Auth/ForgotPassword] Requesting a reset', { url, email });
  const response = await postJson(fetchFn, url, payload);
  const body = await readJsonObject(response);
  console.log('[Auth/ForgotPassword] Response', { status: response.status });
  if (!response.ok) {
    if (response.status === 429) {
      throw new AuthenticationError('Too many requests. Please try again later.', 429);
    }
    throw new AuthenticationError(nestedErrorMessage(body) ?? 'Failed to send reset email', response.status);
  }
  return body;
}
