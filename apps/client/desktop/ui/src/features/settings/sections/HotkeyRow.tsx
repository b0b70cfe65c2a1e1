import { useEffect, useState } from 'react';
import { errorText, invoke, isDesktop } from '../../../bridge/native';
import { useHotkeyRecorder } from '../useHotkeyRecorder';
import { trackEvent } from '../../../services/analytics/telemetry';
import { RotateGlyph } from '../../../ui/icons';
import { DEFAULT_HOTKEY, conflictWarning, displayKey, shortcutSessionWords, type ShortcutSession } from '../hotkeys';
import { SettingRow } from './Row';

function KeyCaps({ keys }: { keys: string[] }) {
  return (
    <span className="flex items-center gap-1" data-testid="hotkey-keys">
      {keys.map((key, index) => (
        <kbd key={`${key}-${index}`} className="min-w-7 rounded border border-border bg-muted px-2 py-1 text-center font-mono text-xs">
          {displayKey(key)}
        </kbd>
      ))}
    </span>
  );
}

export function HotkeyRow() {
  const recorder = useHotkeyRecorder();
  const [hotkey, setHotkey] = useState(DEFAULT_HOTKEY);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [warning, setWarning] = useState<string | null>(null);
  const [session, setSession] = useState<ShortcutSession | null>(null);
  const [added, setAdded] = useState<string | null>(null);

  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    invoke<ShortcutSession>('plugin:global-shortcut|session')
      .then((answer) => {
        if (live && answer && typeof answer === 'object') setSession(answer);
      })
      .catch((failure) => console.error('[Settings] Failed to learn how this desktop binds shortcuts:', failure));
    return () => {
      live = false;
    };
  }, []);

  const addToDesktop = async () => {
    setBusy(true);
    setMessage(null);
    setAdded(null);
    try {
      await invoke('plugin:global-shortcut|add_to_desktop', { shortcut: hotkey });
      setAdded(
        `Added to the desktop's keyboard shortcuts: ${hotkey
          .split('+')
          .map((key) => displayKey(key))
          .join('+')} opens the chat.`,
      );
    } catch (failure) {
      setMessage(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    invoke<string>('hotkey_get_current')
      .then((current) => {
        if (live && typeof current === 'string' && current) setHotkey(current);
      })
      .catch((failure) => console.error('[Settings] Failed to load hotkey:', failure));
    return () => {
      live = false;
    };
  }, []);

  const change = async () => {
    setMessage(null);
    setWarning(null);
    trackEvent('Hotkey Edit Started');
    if (isDesktop()) {
      await invoke('hotkey_unregister').catch((failure) => console.error('[Settings] Failed to unregister hotkey:', failure));
    }
    recorder.startEditing();
  };

  const save = async () => {
    const next = recorder.saveEditing();
    if (next === undefined) return;
    setBusy(true);
    setMessage(null);
    try {
      if (isDesktop()) await invoke('hotkey_change', { shortcut: next });
      trackEvent('Hotkey Changed', { old_hotkey: hotkey, new_hotkey: next });
      setHotkey(next);
      setWarning(conflictWarning(next.split('+')));
    } catch (failure) {
      const text = errorText(failure);
      setMessage(text);
      console.error('[Settings] Failed to change hotkey:', failure);
      trackEvent('Hotkey Change Failed', { error_message: text });
      if (isDesktop()) await invoke('hotkey_change', { shortcut: hotkey }).catch(() => undefined);
    } finally {
      setBusy(false);
    }
  };

  const cancel = () => {
    recorder.cancelEditing();
    trackEvent('Hotkey Change Cancelled');
    if (isDesktop()) {
      invoke('hotkey_change', { shortcut: hotkey }).catch((failure) => console.error('[Settings] Failed to re-register hotkey:', failure));
    }
  };

  const reset = async () => {
    setBusy(true);
    setMessage(null);
    setWarning(null);
    trackEvent('Hotkey Reset to Default');
    try {
      if (isDesktop()) {
        const answer = await invoke<string>('hotkey_reset');
        setHotkey(typeof answer === 'string' && answer ? answer : DEFAULT_HOTKEY);
      } else {
        setHotkey(DEFAULT_HOTKEY);
      }
    } catch (failure) {
      setMessage(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  const button = 'rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent disabled:cursor-not-allowed disabled:opacity-50';
  const words = shortcutSessionWords(session);
  const detail = words ? (
    <div className="mt-2 space-y-2 text-sm text-muted-foreground" data-testid="hotkey-session">
      <p>{words}</p>
      {session?.path === 'desktop' && (
        <>
          <code className="block select-all break-all rounded border border-border bg-muted px-2 py-1 font-mono text-xs">{session.command}</code>
          {session.canAddToDesktop && (
            <button type="button" className={button} disabled={busy} onClick={() => void addToDesktop()}>
              Add it for me
            </button>
          )}
          {added && (
            <p role="status" className="text-success">
              {added}
            </p>
          )}
        </>
      )}
    </div>
  ) : null;
  return (
    <SettingRow
      title="Open Chat Hotkey"
      line="Global shortcut to open the chat window"
      message={recorder.error ?? message ?? recorder.warning ?? warning}
      messageKind={(recorder.error ?? message) ? 'error' : 'warning'}
      detail={detail}
    >
      {recorder.isEditing ? (
        <>
          {recorder.currentKeys.length > 0 ? <KeyCaps keys={recorder.currentKeys} /> : <span className="text-sm text-muted-foreground">Press keys…</span>}
          <button type="button" className={button} disabled={recorder.currentKeys.length < 2 || busy} onClick={() => void save()}>
            Save
          </button>
          <button type="button" className={button} onClick={cancel}>
            Cancel
          </button>
        </>
      ) : (
        <>
          <KeyCaps keys={hotkey.split('+')} />
          <button type="button" className={button} disabled={busy} onClick={() => void change()}>
            Change
          </button>
          <button type="button" className={button} disabled={busy} title="Reset to default" aria-label="Reset hotkey to default" onClick={() => void reset()}>
            <RotateGlyph size={14} />
          </button>
        </>
      )}
    </SettingRow>
  );
}
