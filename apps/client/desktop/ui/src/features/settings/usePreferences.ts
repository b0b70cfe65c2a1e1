// The preferences record over its defaults. Each component holds its own
// copy; a change writes just that one key, so nothing stored meanwhile by the
// native program or another component is overwritten by an older copy.

import { useCallback, useEffect, useRef, useState } from 'react';
import { DEFAULT_HOTKEY } from './hotkeys';
import { getPreferencesAdapter, type PreferencesAdapter, type PreferencesRecord } from './preferencesAdapter';

export type Theme = 'light' | 'dark' | 'system';
export type WidgetPosition = 'bottom-left' | 'bottom-right' | 'top-left' | 'top-right';

export interface Preferences extends PreferencesRecord {
  theme: Theme;
  autoStart: boolean;
  autoUpdate: boolean;
  widgetPosition?: WidgetPosition;
  contextMaxChunks: 4 | 8;
  contextQuality: 'low' | 'medium' | 'high';
  contextAutoRetrieval: boolean;
  contextAdaptiveLearning: boolean;
  chatHotkey: string;
}

export const DEFAULT_PREFERENCES: Preferences = {
  theme: 'system',
  autoStart: true,
  autoUpdate: true,
  contextMaxChunks: 8,
  contextQuality: 'low',
  contextAutoRetrieval: true,
  contextAdaptiveLearning: true,
  chatHotkey: DEFAULT_HOTKEY,
};

/** The widget corner to show when none is stored. */
export const SHOWN_WIDGET_POSITION: WidgetPosition = 'bottom-left';

function failureText(error: unknown, fallback: string): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return fallback;
}

export function usePreferences(adapter: PreferencesAdapter = getPreferencesAdapter()) {
  const [preferences, setPreferences] = useState<Preferences>(DEFAULT_PREFERENCES);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const adapterRef = useRef(adapter);
  adapterRef.current = adapter;

  const reload = useCallback(async () => {
    setIsLoading(true);
    setError(null);
    try {
      const loaded = await adapterRef.current.load();
      setPreferences({ ...DEFAULT_PREFERENCES, ...loaded } as Preferences);
    } catch (failure) {
      console.error('[usePreferences] Load error:', failure);
      setError(failureText(failure, 'Failed to load preferences'));
    } finally {
      setIsLoading(false);
    }
  }, []);

  useEffect(() => {
    void reload();
  }, [reload]);

  const updatePreference = useCallback(async <K extends keyof Preferences>(key: K, value: Preferences[K]) => {
    setError(null);
    try {
      await adapterRef.current.set(key as string, value);
      setPreferences((current) => ({ ...current, [key]: value }));
    } catch (failure) {
      console.error('[usePreferences] Save error:', failure);
      setError(failureText(failure, 'Failed to save preferences'));
      throw failure;
    }
  }, []);

  const saveAll = useCallback(async (record: Preferences) => {
    setError(null);
    try {
      await adapterRef.current.save(record);
      setPreferences(record);
    } catch (failure) {
      console.error('[usePreferences] Save error:', failure);
      setError(failureText(failure, 'Failed to save preferences'));
      throw failure;
    }
  }, []);

  return { preferences, isLoading, error, updatePreference, saveAll, reload };
}
