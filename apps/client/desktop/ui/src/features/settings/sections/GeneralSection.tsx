import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, isDesktop } from '../../../bridge/native';
import { usePreferences } from '../usePreferences';
import { trackEvent } from '../../../services/analytics/telemetry';
import { Switch } from '../../../ui/controls';
import { HotkeyRow } from './HotkeyRow';
import { SettingRow } from './Row';

export function GeneralSection() {
  const { preferences, isLoading, updatePreference } = usePreferences();
  const [busy, setBusy] = useState(false);
  const [startupMessage, setStartupMessage] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    invoke<boolean>('plugin:autostart|is_enabled')
      .then((enabled) => {
        if (live) return updatePreference('autoStart', Boolean(enabled));
      })
      .catch((failure) => console.error('[Settings] Failed to query autostart state:', failure));
    return () => {
      live = false;
    };
  }, [updatePreference]);

  useEffect(() => () => clearTimeout(timer.current), []);

  const toggleStartup = async (on: boolean) => {
    setBusy(true);
    setStartupMessage(null);
    try {
      if (isDesktop()) {
        await invoke(on ? 'plugin:autostart|enable' : 'plugin:autostart|disable');
        const applied = await invoke<boolean>('plugin:autostart|is_enabled');
        if (Boolean(applied) !== on) throw new Error('OS did not apply the autostart change');
      }
      await updatePreference('autoStart', on);
      trackEvent('Auto Start Toggled', { enabled: on });
    } catch (failure) {
      const text = errorText(failure);
      console.error('[Settings] Failed to toggle autostart:', text);
      setStartupMessage('Could not change startup setting. Try again.');
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setStartupMessage(null), 4000);
      trackEvent('Auto Start Toggle Failed', { error_message: text });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div>
      <SettingRow title="Startup" line="Auto-start on system boot" message={startupMessage}>
        <Switch label="Auto-start on system boot" checked={preferences.autoStart !== false} disabled={isLoading || busy} onChange={(on) => void toggleStartup(on)} />
      </SettingRow>
      <HotkeyRow />
      <SettingRow title="Updates" line="Check for updates automatically">
        <Switch
          label="Check for updates automatically"
          checked={preferences.autoUpdate !== false}
          onChange={(on) => {
            void updatePreference('autoUpdate', on)
              .then(() => trackEvent('Auto Update Toggled', { enabled: on }))
              .catch(() => undefined);
          }}
        />
      </SettingRow>
      <SettingRow title="Quit Application" line="Shut down all services and exit">
        <button
          type="button"
          onClick={() => {
            trackEvent('Quit Application Clicked');
            if (isDesktop()) invoke('quit_application').catch((failure) => console.error('[Settings] Failed to quit:', failure));
          }}
          className="rounded-md bg-destructive px-4 py-2 text-sm text-destructive-foreground hover:opacity-90"
        >
          Quit
        </button>
      </SettingRow>
    </div>
  );
}
