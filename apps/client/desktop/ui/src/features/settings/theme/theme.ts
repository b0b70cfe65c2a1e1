// Resolving and applying the colour theme, the same way the main document's
// pre-paint script does before the first frame.

import type { Theme } from '../usePreferences';
import { PREFERENCES_STORAGE_KEY } from '../preferencesAdapter';
import { guardedStorage, isPlainObject, type KeyValueStorage } from '../../../lib/storage';

export type ResolvedTheme = 'light' | 'dark';

export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function isTheme(value: unknown): value is Theme {
  return value === 'light' || value === 'dark' || value === 'system';
}

export function systemPrefersDark(): boolean {
  return typeof window !== 'undefined' && typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

export function resolveTheme(theme: Theme, prefersDark: boolean = systemPrefersDark()): ResolvedTheme {
  if (theme === 'system') return prefersDark ? 'dark' : 'light';
  return theme;
}

export function applyResolvedTheme(resolved: ResolvedTheme, root: HTMLElement = document.documentElement): void {
  root.classList.remove('light', 'dark');
  root.classList.add(resolved);
  root.style.colorScheme = resolved;
}

/** The theme member of the local-storage record, when it is a valid theme. */
export function storedTheme(storage: KeyValueStorage = guardedStorage()): Theme | undefined {
  const raw = storage.getItem(PREFERENCES_STORAGE_KEY);
  if (raw === null) return undefined;
  try {
    const record: unknown = JSON.parse(raw);
    return isPlainObject(record) && isTheme(record.theme) ? record.theme : undefined;
  } catch {
    return undefined;
  }
}

/** Sets the theme member of the local-storage record, keeping the others. */
export function rememberTheme(theme: Theme, storage: KeyValueStorage = guardedStorage()): void {
  let record: Record<string, unknown> = {};
  const raw = storage.getItem(PREFERENCES_STORAGE_KEY);
  if (raw !== null) {
    try {
      const parsed: unknown = JSON.parse(raw);
      if (isPlainObject(parsed)) record = parsed;
    } catch {
      record = {};
    }
  }
  storage.setItem(PREFERENCES_STORAGE_KEY, JSON.stringify({ ...record, theme }));
}
