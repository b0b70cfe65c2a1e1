// Where the preferences record is kept: the native program's preferences file
// inside the desktop shell, the local-storage record "canvas:preferences" in a
// plain browser. The form is chosen once per page.

import { invoke, isDesktop } from '../../bridge/native';
import { guardedStorage, isPlainObject, type KeyValueStorage } from '../../lib/storage';

export type PreferencesRecord = Record<string, unknown>;

export const PREFERENCES_STORAGE_KEY = 'canvas:preferences';
const LOAD_DEFAULT: PreferencesRecord = { theme: 'system' };

export interface PreferencesAdapter {
  load(): Promise<PreferencesRecord>;
  save(record: PreferencesRecord): Promise<void>;
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
}

export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function commandPreferencesAdapter(call: Invoke = invoke): PreferencesAdapter {
  return {
    async load() {
      try {
        const stored = await call<unknown>('preferences_load');
        return isPlainObject(stored) ? { ...LOAD_DEFAULT, ...stored } : { ...LOAD_DEFAULT };
      } catch {
        return { ...LOAD_DEFAULT };
      }
    },
    async save(record) {
      await call('preferences_save', { prefs: record });
    },
    async get(key) {
      try {
        const text = await call<unknown>('preferences_get', { key });
        return typeof text === 'string' ? JSON.parse(text) : null;
      } catch {
        return null;
      }
    },
    async set(key, value) {
      await call('preferences_set', { key, value });
    },
  };
}

export function localPreferencesAdapter(storage: KeyValueStorage = guardedStorage()): PreferencesAdapter {
  function read(): PreferencesRecord {
    const raw = storage.getItem(PREFERENCES_STORAGE_KEY);
    if (raw === null) return { ...LOAD_DEFAULT };
    try {
      const value: unknown = JSON.parse(raw);
      return isPlainObject(value) ? { ...LOAD_DEFAULT, ...value } : { ...LOAD_DEFAULT };
    } catch {
      return { ...LOAD_DEFAULT };
    }
  }
  return {
    async load() {
      return read();
    },
    async save(record) {
      storage.setItem(PREFERENCES_STORAGE_KEY, JSON.stringify(record));
    },
    async get(key) {
      const value = read()[key];
      return value === undefined ? null : value;
    },
    async set(key, value) {
      storage.setItem(PREFERENCES_STORAGE_KEY, JSON.stringify({ ...read(), [key]: value }));
    },
  };
}

let chosen: PreferencesAdapter | undefined;

export function getPreferencesAdapter(): PreferencesAdapter {
  if (!chosen) {
    const desktop = isDesktop();
    console.log(`[Persistence] Preferences stored ${desktop ? 'by the desktop program' : 'in local storage'}`);
    chosen = desktop ? commandPreferencesAdapter() : localPreferencesAdapter();
  }
  return chosen;
}

/** Forgets the chosen form (tests). */
export function resetPreferencesAdapter(): void {
  chosen = undefined;
}
