import type { Theme } from '../usePreferences';
import { trackEvent } from '../../../services/analytics/telemetry';
import { MonitorGlyph, MoonGlyph, SunGlyph } from '../../../ui/icons';
import { useTheme } from '../theme/ThemeProvider';

const THEMES: { value: Theme; label: string; Glyph: typeof SunGlyph }[] = [
  { value: 'light', label: 'Light', Glyph: SunGlyph },
  { value: 'dark', label: 'Dark', Glyph: MoonGlyph },
  { value: 'system', label: 'System', Glyph: MonitorGlyph },
];

export function AppearanceSection() {
  const { theme, setTheme } = useTheme();
  return (
    <div className="py-4">
      <h3 className="text-sm font-medium">Theme</h3>
      <p className="mb-4 text-sm text-muted-foreground">Select your preferred color scheme</p>
      <div role="radiogroup" aria-label="Theme selection" className="grid max-w-md grid-cols-3 gap-3">
        {THEMES.map(({ value, label, Glyph }) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={theme === value}
            onClick={() => {
              setTheme(value);
              trackEvent('Theme Changed', { theme: value });
            }}
            className={`flex flex-col items-center gap-2 rounded-lg border p-4 text-sm ${theme === value ? 'border-foreground bg-accent' : 'border-border hover:bg-accent'}`}
          >
            <Glyph size={20} />
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}
