import { trackEvent } from '../../../services/analytics/telemetry';
import { Switch } from '../../../ui/controls';
import { useNotificationPrefs } from '../notificationPrefs';
import { SettingRow } from './Row';

export function NotificationsSection() {
  const prefs = useNotificationPrefs();
  const rows = [
    { title: 'Update notifications', line: 'Show when a new version is available', value: prefs.updates, set: prefs.setUpdates, event: 'Notification Updates Toggled' },
    { title: 'Error notifications', line: 'Show toasts for stream and save errors', value: prefs.errors, set: prefs.setErrors, event: 'Notification Errors Toggled' },
    {
      title: 'Chat event notifications',
      line: 'Show toasts for new chat, session loaded, etc.',
      value: prefs.chatEvents,
      set: prefs.setChatEvents,
      event: 'Notification Chat Events Toggled',
    },
  ];
  return (
    <div>
      {rows.map((row) => (
        <SettingRow key={row.title} title={row.title} line={row.line}>
          <Switch
            label={row.title}
            checked={row.value}
            onChange={(on) => {
              row.set(on);
              trackEvent(row.event, { enabled: on });
            }}
          />
        </SettingRow>
      ))}
    </div>
  );
}
