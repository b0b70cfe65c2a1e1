// Single-use nonces for the sign-in links this program asks the service to
// send (the password-reset e-mail). The nonce travels in the link's address
// and comes back with it; a link whose nonce this program did not issue, or
// issued too long ago, or has seen already, sets no session. The nonces live
// in the web view's local storage, inside the private application data
// folder, so a link opened after a restart still works.

import { guardedStorage, readJson, type KeyValueStorage } from '../../../lib/storage';

export const LINK_NONCES_KEY = 'kestrin-link-nonces';
/** As long as the service keeps a reset link valid. */
export const RESET_LINK_LIFETIME_MS = 3_600_000;

interface Entry {
  nonce: string;
  purpose: string;
  expiresAt: number;
}

export interface LinkNonceStore {
  issue(purpose: string, now?: number): string;
  /** True once for a nonce issued for this purpose and not expired; it is gone afterwards. */
  consume(nonce: string | null, purpose: string, now?: number): boolean;
  /** Links refused so far in this page load. */
  readonly refused: number;
}

function newNonce(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export function createLinkNonceStore(storage: KeyValueStorage = guardedStorage(), lifetimeMs: number = RESET_LINK_LIFETIME_MS): LinkNonceStore {
  let refused = 0;
  const live = (now: number): Entry[] => {
    const raw = readJson(storage, LINK_NONCES_KEY);
    if (!Array.isArray(raw)) return [];
    return raw.filter(
      (entry): entry is Entry => typeof entry?.nonce === 'string' && typeof entry?.purpose === 'string' && typeof entry?.expiresAt === 'number' && entry.expiresAt > now,
    );
  };
  const save = (entries: Entry[]) => {
    if (entries.length === 0) storage.removeItem(LINK_NONCES_KEY);
    else storage.setItem(LINK_NONCES_KEY, JSON.stringify(entries));
  };
  return {
    issue(purpose, now = Date.now()) {
      const nonce = newNonce();
      save([...live(now), { nonce, purpose, expiresAt: now + lifetimeMs }]);
      return nonce;
    },
    consume(nonce, purpose, now = Date.now()) {
      const entries = live(now);
      const index = nonce ? entries.findIndex((entry) => entry.nonce === nonce && entry.purpose === purpose) : -1;
      if (index < 0) {
        refused += 1;
        save(entries);
        return false;
      }
      entries.splice(index, 1);
      save(entries);
      return true;
    },
    get refused() {
      return refused;
    },
  };
}

let shared: LinkNonceStore | undefined;

export function getLinkNonceStore(): LinkNonceStore {
  shared ??= createLinkNonceStore();
  return shared;
}
