// A small client of the usage-analytics service: events, an identity with its
// persisted anonymous fallback, and profile updates. It talks only to the
// endpoint it is given, with the project token in the payload.

import { guardedStorage, isPlainObject, type KeyValueStorage } from '../../lib/storage';

export type EventProperties = Record<string, unknown>;

export interface AnalyticsClientOptions {
  endpoint: string;
  token: string;
  storage?: KeyValueStorage;
  storageKey?: string;
  fetchFn?: typeof fetch;
  /** Sends a page-view event when the client starts. */
  trackPageView?: boolean;
}

export const ANALYTICS_STORAGE_KEY = 'kestrin-analytics';

interface Persisted {
  distinctId: string;
  deviceId: string;
  identified: boolean;
}

function randomId(): string {
  return typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
}

export class AnalyticsClient {
  readonly endpoint: string;
  readonly token: string;
  readonly #storage: KeyValueStorage;
  readonly #storageKey: string;
  readonly #fetch: typeof fetch;
  #state: Persisted;

  constructor(options: AnalyticsClientOptions) {
    this.endpoint = options.endpoint.replace(/\/+$/, '');
    this.token = options.token;
    this.#storage = options.storage ?? guardedStorage();
    this.#storageKey = options.storageKey ?? ANALYTICS_STORAGE_KEY;
    this.#fetch = options.fetchFn ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
    this.#state = this.#load();
    if (options.trackPageView) {
      this.track('$page_view', { current_page_title: typeof document !== 'undefined' ? document.title : '' });
    }
  }

  get distinctId(): string {
    return this.#state.distinctId;
  }

  #load(): Persisted {
    const raw = this.#storage.getItem(this.#storageKey);
    if (raw !== null) {
      try {
        const value: unknown = JSON.parse(raw);
        if (isPlainObject(value) && typeof value.distinctId === 'string' && typeof value.deviceId === 'string') {
          return { distinctId: value.distinctId, deviceId: value.deviceId, identified: value.identified === true };
        }
      } catch {
        /* start afresh */
      }
    }
    const deviceId = randomId();
    const fresh = { distinctId: `$device:${deviceId}`, deviceId, identified: false };
    this.#storage.setItem(this.#storageKey, JSON.stringify(fresh));
    return fresh;
  }

  #save() {
    this.#storage.setItem(this.#storageKey, JSON.stringify(this.#state));
  }

  #post(path: string, payload: unknown): Promise<Response> {
    return this.#fetch(`${this.endpoint}${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: `data=${encodeURIComponent(JSON.stringify(payload))}`,
      // Lets "App Closed" leave while the page unloads.
      keepalive: true,
    });
  }

  track(event: string, properties: EventProperties = {}): Promise<Response> {
    return this.#post('/track', [
      {
        event,
        properties: {
          ...properties,
          token: this.token,
          distinct_id: this.#state.distinctId,
          $device_id: this.#state.deviceId,
          time: Date.now(),
          $insert_id: randomId(),
        },
      },
    ]);
  }

  identify(id: string): void {
    if (this.#state.distinctId === id) return;
    const anonymous = this.#state.distinctId;
    this.#state = { ...this.#state, distinctId: id, identified: true };
    this.#save();
    void this.track('$identify', { $anon_distinct_id: anonymous, $identified_id: id }).catch(() => undefined);
  }

  #engage(operation: '$set' | '$set_once' | '$add', values: EventProperties): Promise<Response> {
    return this.#post('/engage', [{ $token: this.token, $distinct_id: this.#state.distinctId, [operation]: values }]);
  }

  readonly people = {
    set: (values: EventProperties) => this.#engage('$set', values),
    setOnce: (values: EventProperties) => this.#engage('$set_once', values),
    increment: (name: string, by = 1) => this.#engage('$add', { [name]: by }),
  };

  /** Forgets the identity; later events go under a new anonymous one. */
  reset(): void {
    this.#storage.removeItem(this.#storageKey);
    this.#state = this.#load();
  }
}
