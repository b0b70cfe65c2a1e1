// Guarded access to the web view's local storage: a read that fails yields
// nothing, a write or removal that fails is dropped. Storage can be missing or
// refused (private modes, quota), and none of that may stop the interface.

export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function backing(): Storage | undefined {
  try {
    return typeof window !== 'undefined' ? window.localStorage : undefined;
  } catch {
    return undefined;
  }
}

export function guardedStorage(getStorage: () => Storage | undefined = backing): KeyValueStorage {
  return {
    getItem(key) {
      try {
        return getStorage()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    setItem(key, value) {
      try {
        getStorage()?.setItem(key, value);
      } catch {
        /* dropped */
      }
    },
    removeItem(key) {
      try {
        getStorage()?.removeItem(key);
      } catch {
        /* dropped */
      }
    },
  };
}

export const sessionStorageAdapter: KeyValueStorage = guardedStorage();

/** Reads a JSON value from storage; anything unreadable counts as absent. */
export function readJson(storage: KeyValueStorage, key: string): unknown {
  const raw = storage.getItem(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw);
  } catch {
    return undefined;
  }
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
