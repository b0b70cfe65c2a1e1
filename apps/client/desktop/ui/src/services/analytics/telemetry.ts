// Usage events of the main window. Every event a view sends goes through
// trackEvent, which strips e-mail addresses and file paths out of property
// texts and never lets an analytics failure reach the caller.

import { checkedServiceUrl } from '../../config/apiConfig';
import { settings } from '../../config/settings';
import type { AnalyticsClient, EventProperties } from './analyticsClient';

/** Where events go and under which project. */
export interface AnalyticsService {
  endpoint: string;
  token: string;
}

let client: AnalyticsClient | null = null;
let service: AnalyticsService | null = null;
let loading: Promise<void> = Promise.resolve();

/**
 * A client that keeps what it is asked to do while the analytics library
 * loads, to be done in the same order once it is there.
 */
function queueingClient(queue: ((real: AnalyticsClient) => void)[]): AnalyticsClient {
  const later = (call: (real: AnalyticsClient) => void) => void queue.push(call);
  return {
    track: (...args) => later((real) => real.track(...args)),
    identify: (identity) => later((real) => real.identify(identity)),
    reset: () => later((real) => real.reset()),
    people: {
      set: (values) => later((real) => real.people.set(values)),
      set_once: (values) => later((real) => real.people.set_once(values)),
      increment: (name, by) => later((real) => real.people.increment(name, by)),
    },
  };
}

/** Settles once the analytics library started by the last `initAnalytics` is loaded (or failed to). */
export function analyticsReady(): Promise<void> {
  return loading;
}

const PROJECT_TOKEN = /^[0-9a-f]{32}$/;

/**
 * Starts the analytics client of the main window (the widget sends nothing).
 * A build without a project token, or with a plain-HTTP endpoint in
 * production, runs without analytics and sends nothing at all.
 */
export function initAnalytics(
  analyticsUrl: string = settings.analyticsUrl,
  isProduction: boolean = settings.apiIsProduction,
  token: string = settings.analyticsToken,
): AnalyticsClient | null {
  client = null;
  service = null;
  loading = Promise.resolve();
  if (token === '') {
    console.info('[Telemetry] Analytics off: this build has no project token');
    return null;
  }
  if (!PROJECT_TOKEN.test(token)) {
    console.error('[Telemetry] Analytics off: the project token is not 32 lower-case hexadecimal characters');
    return null;
  }
  let endpoint: string;
  try {
    endpoint = checkedServiceUrl(analyticsUrl, isProduction);
  } catch (error) {
    // Events would travel in the clear: the interface runs without them.
    console.error('[Telemetry] Analytics off:', error instanceof Error ? error.message : String(error));
    return null;
  }
  // The library (with its session recorder) is large: it is loaded only by a
  // build that sends events, and what happens meanwhile waits for it.
  const queue: ((real: AnalyticsClient) => void)[] = [];
  const waiting = queueingClient(queue);
  client = waiting;
  service = { endpoint, token };
  loading = import('./analyticsClient')
    .then(({ startAnalyticsClient }) => {
      if (client !== waiting) return;
      const real = startAnalyticsClient(token, endpoint);
      client = real;
      for (const call of queue.splice(0)) {
        try {
          call(real);
        } catch (error) {
          reportFailure('queued call', error);
        }
      }
    })
    .catch((error) => {
      if (client === waiting) {
        client = null;
        service = null;
      }
      console.error('[Telemetry] Analytics off: the client did not start:', error instanceof Error ? error.message : String(error));
    });
  return waiting;
}

/** Replaces the client (tests), or removes it with null; `to` is where direct profile requests go. */
export function setAnalyticsClient(next: AnalyticsClient | null, to: AnalyticsService | null = null): void {
  client = next;
  service = next ? to : null;
}

/** Where events go, or null while analytics is off. */
export function analyticsService(): AnalyticsService | null {
  return service;
}

// --- Property sanitising ----------------------------------------------------

const ERROR_MESSAGE_LIMIT = 200;
const EMAIL_LIKE = /\S+@\S*\.\S+/gu;
const POSIX_PATH = /(?:\/[\p{L}\p{N}_.-]+){2,}/gu;
const DRIVE_PATH = /\p{L}:\\[\p{L}\p{N}_\\.-]+/gu;

export function sanitizeText(key: string, value: string): string {
  let text = value;
  if (key === 'error_message') {
    const chars = Array.from(text);
    if (chars.length > ERROR_MESSAGE_LIMIT) text = `${chars.slice(0, ERROR_MESSAGE_LIMIT).join('')}…`;
  }
  return text.replace(EMAIL_LIKE, '[redacted]').replace(POSIX_PATH, '[path]').replace(DRIVE_PATH, '[path]');
}

export function sanitizeProperties(properties: EventProperties = {}): EventProperties {
  const out: EventProperties = {};
  for (const [key, value] of Object.entries(properties)) {
    out[key] = typeof value === 'string' ? sanitizeText(key, value) : value;
  }
  return out;
}

// --- Events -------------------------------------------------------------------

function reportFailure(name: string, error: unknown) {
  console.warn('[Telemetry] Failed to track event:', name, error instanceof Error ? error.message : String(error));
}

type SendOptions = Parameters<AnalyticsClient['track']>[2];

function send(name: string, properties?: EventProperties, options?: SendOptions): void {
  const current = client;
  if (!current) return;
  try {
    if (options) current.track(name, properties, options);
    else current.track(name, properties);
  } catch (error) {
    reportFailure(name, error);
  }
}

export function trackEvent(name: string, properties?: EventProperties): void {
  send(name, sanitizeProperties(properties));
}

const pending = new Map<string, ReturnType<typeof setTimeout>>();

/** Sends after the delay; a newer call for the same name replaces a pending one. */
export function trackEventDebounced(name: string, properties?: EventProperties, delayMs = 500): void {
  const previous = pending.get(name);
  if (previous !== undefined) clearTimeout(previous);
  pending.set(
    name,
    setTimeout(() => {
      pending.delete(name);
      trackEvent(name, properties);
    }, delayMs),
  );
}

/** The few events that go to the client as they are: "App Opened", "App Closed", "Sign In", "Sign Up". */
export function trackDirect(name: string, properties?: EventProperties): void {
  send(name, properties);
}

// --- Identity and profile ---------------------------------------------------------

/** The direct profile request; not awaited by callers. Sends nothing while analytics is off. */
export function sendProfileUpdate(identity: string, set: EventProperties, setOnce?: EventProperties): Promise<void> {
  const to = service;
  if (!to) return Promise.resolve();
  const payload: Record<string, unknown> = {
    $token: to.token,
    $distinct_id: identity,
    $set: set,
  };
  if (setOnce) payload.$set_once = setOnce;
  return fetch(`${to.endpoint.replace(/\/+$/, '')}/engage`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: `data=${encodeURIComponent(JSON.stringify(payload))}`,
  })
    .then(async (response) => {
      const body = await response.text().catch(() => '');
      console.log('[Telemetry] Profile update', { identity, status: response.status, body });
    })
    .catch((error) => {
      console.warn('[Telemetry] Profile update failed', { identity, error: error instanceof Error ? error.message : String(error) });
    });
}

export interface ProfileUser {
  name: string;
  email: string;
}

/** Sign-in: identify the client, set the profile, count the session. */
export function identifyUser(identity: string, user: ProfileUser): void {
  const current = client;
  if (!current) return;
  const now = new Date().toISOString();
  const set = { $name: user.name, $email: user.email, $last_login: now };
  const setOnce = { $created: now };
  try {
    current.identify(identity);
    current.people.set(set);
    current.people.set_once(setOnce);
    current.people.increment('total_sessions', 1);
  } catch (error) {
    reportFailure('$identify', error);
  }
  void sendProfileUpdate(identity, set, setOnce);
}

/** Sign-out: forget the identity and go on anonymously. */
export function resetAnalyticsIdentity(): void {
  try {
    client?.reset();
  } catch (error) {
    reportFailure('$reset', error);
  }
}

// --- Application and page events ----------------------------------------------------

const PAGE_NAMES: Record<string, string> = {
  '/': 'Canvas',
  '/login': 'Login',
  '/auth/callback': 'Auth Callback',
  '/verify-email': 'Verify Email',
  '/forgot-password': 'Forgot Password',
  '/reset-password': 'Reset Password',
  '/account': 'Account',
  '/rulesets': 'Rulesets',
  '/settings': 'Settings',
};

export function pageNameFor(path: string): string {
  return PAGE_NAMES[path] ?? 'Unknown';
}

/** "App Opened" now, "App Closed" with the session's length when the page goes away. */
export function startAppLifecycleEvents(loadedAt: number = Date.now()): void {
  trackDirect('App Opened');
  let closed = false;
  window.addEventListener('pagehide', () => {
    if (closed) return;
    closed = true;
    // The page is going away: the event leaves at once, as a beacon.
    send('App Closed', { 'Session Duration Seconds': Math.round((Date.now() - loadedAt) / 1000) }, { transport: 'sendBeacon', send_immediately: true });
  });
}
