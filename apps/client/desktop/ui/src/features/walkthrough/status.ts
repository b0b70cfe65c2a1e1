// Whether the first-run walkthrough is done: a local flag, mirrored by the
// desktop program's setup_completed setting.

import { useCallback, useEffect, useState } from 'react';
import { invoke, isDesktop } from '../../bridge/native';
import { guardedStorage } from '../../lib/storage';

export const WALKTHROUGH_KEY = 'kestrin:walkthrough_completed';
export const HINTS_KEY = 'kestrin:feature_hints_shown';

export function readFlag(key: string, whenUnreadable: boolean): boolean {
  try {
    return window.localStorage.getItem(key) === 'true';
  } catch {
    return whenUnreadable;
  }
}

export function writeFlag(key: string): void {
  guardedStorage().setItem(key, 'true');
}

export function useWalkthroughStatus() {
  const [isCompleted, setIsCompleted] = useState(() => readFlag(WALKTHROUGH_KEY, false));

  useEffect(() => {
    if (!isCompleted || !isDesktop()) return;
    let live = true;
    // A database made afresh (a reinstall) learns again that the setup is done.
    invoke<boolean>('is_setup_completed')
      .then((done) => (done || !live ? undefined : invoke('mark_setup_completed')))
      .catch(() => undefined);
    return () => {
      live = false;
    };
    // Only the state at start is carried over.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const markCompleted = useCallback(() => {
    writeFlag(WALKTHROUGH_KEY);
    setIsCompleted(true);
  }, []);

  return { isCompleted, markCompleted };
}
