import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_PREFERENCES, SHOWN_WIDGET_POSITION, usePreferences } from './usePreferences';
import { PREFERENCES_STORAGE_KEY, commandPreferencesAdapter, getPreferencesAdapter, localPreferencesAdapter, resetPreferencesAdapter } from './preferencesAdapter';
import { useNotificationPrefs, NOTIFICATION_PREFS_KEY } from './notificationPrefs';
import { installFakeNative, memoryStorage } from '../../test/helpers';

/** The native program's preferences file, as its commands treat it. */
function fakePreferencesFile(initial: Record<string, unknown> = {}) {
  const file: Record<string, unknown> = { theme: 'system', ...initial };
  const native = installFakeNative({
    preferences_load: () => ({ ...file }),
    preferences_save: ({ prefs }) => {
      for (const key of Object.keys(file)) delete file[key];
      Object.assign(file, prefs as Record<string, unknown>);
      return null;
    },
    preferences_get: ({ key }) => JSON.stringify(file[key as string] ?? null),
    preferences_set: ({ key, value }) => {
      file[key as string] = value;
      return null;
    },
  });
  return { file, native };
}

describe('preferences adapter', () => {
  it('command form: load merges over the theme default, get parses the JSON text, failures fall back', async () => {
    const { native } = fakePreferencesFile({ theme: 'dark', fontSize: '14px', chatHotkey: 'Alt+K' });
    const adapter = commandPreferencesAdapter();
    expect(await adapter.load()).toEqual({ theme: 'dark', fontSize: '14px', chatHotkey: 'Alt+K' });
    expect(await adapter.get('chatHotkey')).toBe('Alt+K');
    expect(await adapter.get('missing')).toBeNull();
    native.handlers.set('preferences_load', () => {
      throw 'Preferences not available';
    });
    native.handlers.set('preferences_get', () => {
      throw 'Preferences not available';
    });
    expect(await adapter.load()).toEqual({ theme: 'system' });
    expect(await adapter.get('theme')).toBeNull();
    await adapter.set('autoStart', false);
    expect(native.calls.at(-1)).toMatchObject({ cmd: 'preferences_set', args: { key: 'autoStart', value: false } });
  });

  it('local form keeps the record under "canvas:preferences" and survives an unreadable one', async () => {
    const storage = memoryStorage({ [PREFERENCES_STORAGE_KEY]: '{not json' });
    const adapter = localPreferencesAdapter(storage);
    expect(await adapter.load()).toEqual({ theme: 'system' });
    await adapter.set('autoUpdate', false);
    await adapter.set('theme', 'dark');
    expect(JSON.parse(storage.getItem(PREFERENCES_STORAGE_KEY)!)).toEqual({ theme: 'dark', autoUpdate: false });
    expect(await adapter.get('autoUpdate')).toBe(false);
    expect(await adapter.get('nothing')).toBeNull();
  });

  it('the form is chosen by the presence of the bridge', () => {
    resetPreferencesAdapter();
    const log = vi.spyOn(console, 'log').mockImplementation(() => undefined);
    getPreferencesAdapter();
    expect(log).toHaveBeenCalledWith('[Persistence] Preferences stored in local storage');
    resetPreferencesAdapter();
    fakePreferencesFile();
    getPreferencesAdapter();
    expect(log).toHaveBeenCalledWith('[Persistence] Preferences stored by the desktop program');
    resetPreferencesAdapter();
  });
});

describe('usePreferences', () => {
  it('without a preferences file shows the defaults', async () => {
    installFakeNative({
      preferences_load: () => {
        throw 'no file';
      },
    });
    const { result } = renderHook(() => usePreferences(commandPreferencesAdapter()));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.preferences).toEqual(DEFAULT_PREFERENCES);
    expect(result.current.preferences.widgetPosition ?? SHOWN_WIDGET_POSITION).toBe('bottom-left');
    expect(result.current.error).toBeNull();
  });

  it('a change writes that one key, so a shortcut the program stored meanwhile stays', async () => {
    const { file, native } = fakePreferencesFile({ chatHotkey: 'CommandOrControl+D', fontSize: '15px' });
    const { result } = renderHook(() => usePreferences(commandPreferencesAdapter()));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    file.chatHotkey = 'Alt+Space'; // the shortcut row changed it through the program
    await act(() => result.current.updatePreference('autoUpdate', false));
    expect(file).toEqual({ theme: 'system', chatHotkey: 'Alt+Space', fontSize: '15px', autoUpdate: false });
    expect(native.calls.filter((call) => call.cmd === 'preferences_save')).toHaveLength(0);
    expect(result.current.preferences.autoUpdate).toBe(false);
  });

  it('a failed write keeps the old value, shows the error and reaches the caller', async () => {
    const { native } = fakePreferencesFile();
    const { result } = renderHook(() => usePreferences(commandPreferencesAdapter()));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    native.handlers.set('preferences_set', () => {
      throw 'Failed to write file: disk full';
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await act(async () => {
      await expect(result.current.updatePreference('contextMaxChunks', 4)).rejects.toBe('Failed to write file: disk full');
    });
    expect(result.current.preferences.contextMaxChunks).toBe(8);
    expect(result.current.error).toBe('Failed to write file: disk full');
  });

  it('a failed load shows its text or the generic one', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const failing = { ...localPreferencesAdapter(memoryStorage()), load: () => Promise.reject(new Error('')) };
    const { result } = renderHook(() => usePreferences(failing));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.error).toBe('Failed to load preferences');
    expect(result.current.preferences).toEqual(DEFAULT_PREFERENCES);
  });

  it('saveAll replaces the record', async () => {
    const { file } = fakePreferencesFile({ chatHotkey: 'Alt+K' });
    const { result } = renderHook(() => usePreferences(commandPreferencesAdapter()));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    await act(() => result.current.saveAll({ ...result.current.preferences, theme: 'dark' }));
    expect(file.theme).toBe('dark');
    expect(file.chatHotkey).toBe('Alt+K');
  });
});

describe('notification preferences', () => {
  it('default on, and each change is persisted as {state, version}', () => {
    expect(useNotificationPrefs.getState()).toMatchObject({ updates: true, errors: true, chatEvents: true });
    useNotificationPrefs.getState().setUpdates(false);
    expect(JSON.parse(localStorage.getItem(NOTIFICATION_PREFS_KEY)!)).toEqual({
      state: { updates: false, errors: true, chatEvents: true },
      version: 0,
    });
  });
});
