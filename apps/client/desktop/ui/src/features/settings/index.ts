// The public interface of the settings page, preferences, appearance, application access and memories.
// The rest of the interface reaches this feature only through here.

export { isMac } from './hotkeys';
export { useNotificationPrefs } from './notificationPrefs';
export { getPreferencesAdapter, localPreferencesAdapter } from './preferencesAdapter';
export type { PreferencesAdapter } from './preferencesAdapter';
export { ThemeProvider } from './theme/ThemeProvider';
export { isAllowed, useApplications } from './useApplications';
export { DEFAULT_PREFERENCES } from './usePreferences';
export type { Preferences } from './usePreferences';

// Pages load on demand, each in a chunk of its own.
export const loadSettingsPage = () => import('./SettingsPage');
