import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import type { Theme } from '../usePreferences';
import { getPreferencesAdapter, type PreferencesAdapter } from '../preferencesAdapter';
import { DARK_QUERY, applyResolvedTheme, rememberTheme, resolveTheme, storedTheme, systemPrefersDark, type ResolvedTheme } from './theme';

interface ThemeContextValue {
  theme: Theme;
  setTheme(theme: Theme): void;
  resolvedTheme: ResolvedTheme;
}

const ThemeContext = createContext<ThemeContextValue | null>(null);

export interface ThemeProviderProps {
  children: ReactNode;
  defaultTheme?: Theme;
  adapter?: PreferencesAdapter;
}

export function ThemeProvider({ children, defaultTheme = 'system', adapter }: ThemeProviderProps) {
  const [theme, setThemeState] = useState<Theme>(() => storedTheme() ?? defaultTheme);
  const [prefersDark, setPrefersDark] = useState<boolean>(() => systemPrefersDark());
  const resolvedTheme = resolveTheme(theme, prefersDark);

  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(DARK_QUERY);
    const onChange = (event: MediaQueryListEvent) => setPrefersDark(event.matches);
    query.addEventListener('change', onChange);
    setPrefersDark(query.matches);
    return () => query.removeEventListener('change', onChange);
  }, []);

  useEffect(() => {
    applyResolvedTheme(resolvedTheme);
  }, [resolvedTheme]);

  const setTheme = useCallback(
    (next: Theme) => {
      setThemeState(next);
      rememberTheme(next);
      (adapter ?? getPreferencesAdapter()).set('theme', next).catch((error: unknown) => {
        console.error('Failed to save theme preference:', error);
      });
    },
    [adapter],
  );

  const value = useMemo(() => ({ theme, setTheme, resolvedTheme }), [theme, setTheme, resolvedTheme]);
  return <ThemeContext.Provider value={value}>{children}</ThemeContext.Provider>;
}

export function useTheme(): ThemeContextValue {
  const context = useContext(ThemeContext);
  if (!context) throw new Error('useTheme must be used within a ThemeProvider');
  return context;
}
