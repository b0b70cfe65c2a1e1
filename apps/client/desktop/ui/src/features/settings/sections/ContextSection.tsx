import { useEffect, useRef, useState } from 'react';
import { SpinnerIcon } from '../../../ui/icons';
import { errorText, invoke, isDesktop } from '../../../bridge/native';
import { usePreferences } from '../usePreferences';
import { trackEvent } from '../../../services/analytics/telemetry';
import { Switch } from '../../../ui/controls';
import { SettingRow } from './Row';

const QUALITIES = ['low', 'medium', 'high'] as const;

function choice(pressed: boolean) {
  return `rounded-md border px-3 py-1.5 text-sm disabled:opacity-50 ${pressed ? 'border-foreground bg-foreground text-background' : 'border-border hover:bg-accent'}`;
}

export function ContextSection() {
  const { preferences, isLoading, updatePreference } = usePreferences();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const running = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const store = <K extends 'contextMaxChunks' | 'contextQuality' | 'contextAutoRetrieval' | 'contextAdaptiveLearning'>(
    key: K,
    value: (typeof preferences)[K],
    event: string,
    property: string,
  ) => {
    void updatePreference(key, value)
      .then(() => trackEvent(event, { [property]: value }))
      .catch(() => undefined);
  };

  const confirm = async () => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setResult(null);
    try {
      if (isDesktop()) await invoke('reset_context_adapter');
      setResult({ ok: true, text: 'Reset successful' });
      setConfirming(false);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setResult(null), 3000);
      trackEvent('Context Adapter Reset Confirmed', { success: true });
    } catch (failure) {
      setResult({ ok: false, text: errorText(failure) });
      trackEvent('Context Adapter Reset Confirmed', { success: false });
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  return (
    <div>
      <SettingRow title="Context Limit" line="How many pieces of context to display per prompt">
        {/* One group of choices, each named by what it means; the pressed one is the setting. */}
        <div role="group" aria-label="Context Limit" className="contents">
          {([4, 8] as const).map((value) => (
            <button
              key={value}
              type="button"
              aria-label={`${value} pieces of context`}
              aria-pressed={preferences.contextMaxChunks === value}
              disabled={isLoading}
              onClick={() => store('contextMaxChunks', value, 'Context Limit Changed', 'value')}
              className={choice(preferences.contextMaxChunks === value)}
            >
              {value}
            </button>
          ))}
        </div>
      </SettingRow>
      <SettingRow title="Context Quality" line="Control the quality of context displayed.">
        <div role="group" aria-label="Context Quality" className="contents">
          {QUALITIES.map((value) => (
            <button
              key={value}
              type="button"
              aria-pressed={preferences.contextQuality === value}
              disabled={isLoading}
              onClick={() => store('contextQuality', value, 'Context Quality Changed', 'value')}
              className={choice(preferences.contextQuality === value)}
            >
              {value.charAt(0).toUpperCase() + value.slice(1)}
            </button>
          ))}
        </div>
      </SettingRow>
      <SettingRow title="Auto Context Retrieval" line="Automatically retrieve context on each prompt">
        <Switch
          label="Auto Context Retrieval"
          checked={preferences.contextAutoRetrieval !== false}
          onChange={(on) => store('contextAutoRetrieval', on, 'Auto Context Retrieval Toggled', 'enabled')}
        />
      </SettingRow>
      <SettingRow title="Adaptive Learning" line="Learn from your context approvals to improve future retrieval">
        <Switch
          label="Adaptive Learning"
          checked={preferences.contextAdaptiveLearning !== false}
          onChange={(on) => store('contextAdaptiveLearning', on, 'Adaptive Learning Toggled', 'enabled')}
        />
      </SettingRow>
      <SettingRow
        title="Reset Learned Preferences"
        line="Clear all learned retrieval patterns and start fresh"
        message={result?.text}
        messageKind={result?.ok ? 'success' : 'error'}
      >
        {confirming ? (
          <>
            <button
              type="button"
              disabled={busy}
              onClick={() => {
                trackEvent('Context Adapter Reset Cancelled');
                setConfirming(false);
                setResult(null);
              }}
              className="rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent disabled:opacity-50"
            >
              Cancel
            </button>
            <button
              type="button"
              disabled={busy}
              onClick={() => void confirm()}
              className="inline-flex items-center gap-2 rounded-md bg-destructive px-3 py-1.5 text-sm text-destructive-foreground disabled:opacity-50"
            >
              {busy && <SpinnerIcon />}
              Confirm
            </button>
          </>
        ) : (
          <button
            type="button"
            onClick={() => {
              trackEvent('Context Adapter Reset Started');
              setConfirming(true);
            }}
            className="rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent"
          >
            Reset
          </button>
        )}
      </SettingRow>
    </div>
  );
}
