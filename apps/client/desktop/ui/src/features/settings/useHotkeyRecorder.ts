// Records a key combination for the chat shortcut while editing: every key
// press and release is caught before any other handler on the page.

import { useCallback, useEffect, useRef, useState } from 'react';
import { conflictWarning, isIgnoredKey, isModifier, isReserved, keyName } from './hotkeys';

export function useHotkeyRecorder() {
  const [isEditing, setIsEditing] = useState(false);
  const [currentKeys, setCurrentKeys] = useState<string[]>([]);
  const [error, setError] = useState<string | null>(null);
  const held = useRef<string[]>([]);
  const shown = useRef<string[]>([]);

  const show = (keys: string[]) => {
    shown.current = keys;
    setCurrentKeys(keys);
  };

  const startEditing = useCallback(() => {
    held.current = [];
    show([]);
    setError(null);
    setIsEditing(true);
  }, []);

  const cancelEditing = useCallback(() => {
    held.current = [];
    show([]);
    setError(null);
    setIsEditing(false);
  }, []);

  useEffect(() => {
    if (!isEditing) return;
    const onDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (isIgnoredKey(event.key)) return;
      const name = keyName(event.key);
      if (!held.current.includes(name)) held.current = [...held.current, name];
      const modifiers = held.current.filter(isModifier).slice(0, 3);
      const other = held.current.find((key) => !isModifier(key));
      show(other === undefined ? modifiers : [...modifiers, other]);
      setError(null);
    };
    const onUp = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      const name = keyName(event.key);
      held.current = held.current.filter((key) => key !== name);
    };
    window.addEventListener('keydown', onDown, true);
    window.addEventListener('keyup', onUp, true);
    return () => {
      window.removeEventListener('keydown', onDown, true);
      window.removeEventListener('keyup', onUp, true);
    };
  }, [isEditing]);

  /** The accelerator text, or undefined (with the reason in `error`) when the keys will not do. */
  const saveEditing = useCallback((): string | undefined => {
    const keys = shown.current;
    const modifiers = keys.filter(isModifier);
    const others = keys.filter((key) => !isModifier(key));
    if (modifiers.length === 0 || others.length === 0) {
      setError('Shortcut must include a modifier key and a regular key');
      return undefined;
    }
    if (isReserved(keys)) {
      setError('This shortcut is reserved by the system');
      return undefined;
    }
    setError(null);
    setIsEditing(false);
    held.current = [];
    return [...modifiers, ...others].join('+');
  }, []);

  // Other programs' keys are allowed, with a warning while they are held.
  const warning = isEditing && currentKeys.some((key) => !isModifier(key)) ? conflictWarning(currentKeys) : null;

  return { isEditing, currentKeys, startEditing, saveEditing, cancelEditing, error, warning };
}
