import { invoke, isDesktop } from '../../../bridge/native';
import { SHOWN_WIDGET_POSITION, usePreferences, type WidgetPosition } from '../usePreferences';
import { trackEvent } from '../../../services/analytics/telemetry';

const CORNERS: { value: WidgetPosition; label: string }[] = [
  { value: 'bottom-left', label: 'Bottom Left' },
  { value: 'bottom-right', label: 'Bottom Right' },
  { value: 'top-left', label: 'Top Left' },
  { value: 'top-right', label: 'Top Right' },
];

export function WidgetSection() {
  const { preferences, isLoading, updatePreference } = usePreferences();
  const selected = preferences.widgetPosition ?? SHOWN_WIDGET_POSITION;

  const choose = async (position: WidgetPosition) => {
    trackEvent('Widget Position Changed', { position });
    try {
      await updatePreference('widgetPosition', position);
    } catch {
      return;
    }
    if (isDesktop()) {
      await invoke('widget_set_position', { position }).catch((failure) => console.error('[Settings] Failed to update widget position:', failure));
    }
  };

  return (
    <div className="py-4">
      <h3 className="text-sm font-medium">Widget Position</h3>
      <p className="mb-4 text-sm text-muted-foreground">Choose where the floating widget appears on your screen</p>
      <div className="grid max-w-sm grid-cols-2 gap-3">
        {CORNERS.map(({ value, label }) => (
          <button
            key={value}
            type="button"
            aria-pressed={selected === value}
            disabled={isLoading}
            onClick={() => void choose(value)}
            className={`rounded-lg border p-4 text-sm disabled:opacity-50 ${selected === value ? 'border-foreground bg-accent font-medium' : 'border-border hover:bg-accent'}`}
          >
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}
