import { act, render, renderHook, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ThemeProvider, useTheme } from './ThemeProvider';
import { resolveTheme } from './theme';
import { PREFERENCES_STORAGE_KEY, localPreferencesAdapter } from '../preferencesAdapter';
import { memoryStorage } from '../../../test/helpers';

// A controllable operating-system colour scheme.
let systemDark = false;
const mediaListeners = new Set<(event: MediaQueryListEvent) => void>();
function setSystemDark(dark: boolean) {
  systemDark = dark;
  for (const listener of mediaListeners) listener({ matches: dark } as MediaQueryListEvent);
}

beforeEach(() => {
  systemDark = false;
  mediaListeners.clear();
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query === '(prefers-color-scheme: dark)' && systemDark;
    },
    media: query,
    addEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => mediaListeners.add(listener),
    removeEventListener: (_: string, listener: (event: MediaQueryListEvent) => void) => mediaListeners.delete(listener),
  })) as unknown as typeof window.matchMedia;
  document.documentElement.className = 'light';
  document.documentElement.style.colorScheme = '';
});

function Probe() {
  const { theme, resolvedTheme } = useTheme();
  return <span data-testid="probe">{`${theme}/${resolvedTheme}`}</span>;
}

describe('theme resolution', () => {
  it.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', false, 'light'],
    ['system', true, 'dark'],
  ] as const)('%s with a dark system %s is %s', (theme, dark, resolved) => {
    expect(resolveTheme(theme, dark)).toBe(resolved);
  });
});

describe('ThemeProvider', () => {
  it.each([
    ['a stored valid theme', JSON.stringify({ theme: 'dark' }), 'dark/dark'],
    ['a stored invalid theme', JSON.stringify({ theme: 'sepia' }), 'light/light'],
    ['an unreadable record', '{', 'light/light'],
    ['no record', null, 'light/light'],
  ])('starts from %s', (_name, stored, shown) => {
    if (stored !== null) localStorage.setItem(PREFERENCES_STORAGE_KEY, stored);
    render(
      <ThemeProvider defaultTheme="light" adapter={localPreferencesAdapter(memoryStorage())}>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByTestId('probe').textContent).toBe(shown);
    const resolved = shown.split('/')[1];
    expect(document.documentElement.classList.contains(resolved)).toBe(true);
    expect(document.documentElement.style.colorScheme).toBe(resolved);
  });

  it('choosing a theme applies it, keeps the other local members and stores it through the adapter', async () => {
    localStorage.setItem(PREFERENCES_STORAGE_KEY, JSON.stringify({ theme: 'light', autoUpdate: false }));
    const adapterStorage = memoryStorage();
    const adapter = localPreferencesAdapter(adapterStorage);
    const { result } = renderHook(() => useTheme(), {
      wrapper: ({ children }) => (
        <ThemeProvider defaultTheme="light" adapter={adapter}>
          {children}
        </ThemeProvider>
      ),
    });
    await act(async () => result.current.setTheme('dark'));
    expect(result.current.resolvedTheme).toBe('dark');
    expect(document.documentElement.className).toBe('dark');
    expect(JSON.parse(localStorage.getItem(PREFERENCES_STORAGE_KEY)!)).toEqual({ theme: 'dark', autoUpdate: false });
    expect(JSON.parse(adapterStorage.getItem(PREFERENCES_STORAGE_KEY)!).theme).toBe('dark');
  });

  it('a failed store is logged and the chosen theme stays', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const adapter = { ...localPreferencesAdapter(memoryStorage()), set: () => Promise.reject(new Error('write failed')) };
    const { result } = renderHook(() => useTheme(), {
      wrapper: ({ children }) => <ThemeProvider adapter={adapter}>{children}</ThemeProvider>,
    });
    await act(async () => result.current.setTheme('dark'));
    expect(error).toHaveBeenCalledWith('Failed to save theme preference:', expect.any(Error));
    expect(result.current.theme).toBe('dark');
  });

  it('with "system" chosen, follows a change of the system scheme without a reload', () => {
    localStorage.setItem(PREFERENCES_STORAGE_KEY, JSON.stringify({ theme: 'system' }));
    render(
      <ThemeProvider defaultTheme="light">
        <Probe />
      </ThemeProvider>,
    );
    expect(document.documentElement.className).toBe('light');
    act(() => setSystemDark(true));
    expect(screen.getByTestId('probe').textContent).toBe('system/dark');
    expect(document.documentElement.className).toBe('dark');
  });

  it('useTheme outside the provider fails with its message', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => renderHook(() => useTheme())).toThrow('useTheme must be used within a ThemeProvider');
  });
});
