// Checks for a new version in the background and drives the update store; the
// checking, downloading and installing are the desktop program's commands.

import { useCallback, useEffect, useState } from 'react';
import { useStore } from 'zustand';
import { errorText, invoke, listen, type UnlistenFn } from '../../bridge/native';
import { isPlainObject } from '../../lib/storage';
import { storeStateFor, useUpdateStore, type UpdateProgress, type UpdateState } from './updateStore';

export const FOCUS_CHECK_EVERY = 3;

function failureText(failure: unknown): string {
  return errorText(failure);
}

/** States a background check must leave alone: a download, its restart prompt, or the restart itself. */
const BUSY: ReadonlySet<UpdateState> = new Set(['downloading', 'ready', 'installing']);

export async function checkForUpdate(silent = false): Promise<void> {
  const store = useUpdateStore.getState();
  // A silent check (at start, on focus) never replaces a running download or
  // the restart it is waiting for with a "checking" that hides its card.
  if (silent && BUSY.has(store.state)) return;
  store.setState('checking');
  store.setError(null);
  try {
    const answer = await invoke<unknown>('check_for_update');
    // A download started while the check was out wins over its answer.
    if (silent && BUSY.has(useUpdateStore.getState().state)) return;
    if (isPlainObject(answer) && answer.available === true && typeof answer.version === 'string' && answer.version !== '') {
      store.setUpdateInfo({
        version: answer.version,
        ...(typeof answer.release_notes === 'string' ? { releaseNotes: answer.release_notes } : {}),
        ...(typeof answer.download_size === 'number' ? { downloadSize: answer.download_size } : {}),
      });
      store.setState('available');
    } else {
      store.setState('idle');
    }
  } catch (failure) {
    if (silent && BUSY.has(useUpdateStore.getState().state)) return;
    if (silent) {
      console.log('[useUpdater] Silent check failed:', failureText(failure));
      store.setState('idle');
    } else {
      store.setError(failureText(failure));
      store.setState('error');
    }
  }
}

export async function downloadAndInstall(): Promise<void> {
  const store = useUpdateStore.getState();
  store.setState('downloading');
  store.setProgress(null);
  store.setError(null);
  try {
    await invoke('download_and_install_update');
    if (useUpdateStore.getState().state === 'downloading') store.setState('ready');
  } catch (failure) {
    store.setError(failureText(failure));
    store.setState('error');
  }
}

export async function restart(): Promise<void> {
  const store = useUpdateStore.getState();
  store.setState('installing');
  try {
    await invoke('plugin:process|restart');
  } catch (failure) {
    store.setError(failureText(failure));
    store.setState('error');
  }
}

function isProgress(value: unknown): value is UpdateProgress {
  return isPlainObject(value) && ['downloaded', 'total', 'speed', 'percentage'].every((key) => typeof value[key] === 'number' && Number.isFinite(value[key]));
}

export function useUpdater() {
  const state = useStore(useUpdateStore, (s) => s.state);
  const updateInfo = useStore(useUpdateStore, (s) => s.updateInfo);
  const progress = useStore(useUpdateStore, (s) => s.progress);
  const error = useStore(useUpdateStore, (s) => s.error);
  const [supportsAutoUpdate, setSupportsAutoUpdate] = useState(true);

  useEffect(() => {
    let unmounted = false;
    const stops: UnlistenFn[] = [];
    const keep = (stop: UnlistenFn) => {
      if (unmounted) stop();
      else stops.push(stop);
    };
    invoke<unknown>('get_platform_info')
      .then((info) => {
        if (!unmounted && isPlainObject(info) && typeof info.supports_auto_update === 'boolean') setSupportsAutoUpdate(info.supports_auto_update);
      })
      .catch(() => undefined);
    listen<unknown>('updater://progress', (event) => {
      if (isProgress(event.payload)) useUpdateStore.getState().setProgress(event.payload);
    })
      .then(keep)
      .catch(() => undefined);
    listen<unknown>('updater://state', (event) => {
      const next = storeStateFor(event.payload);
      if (next) useUpdateStore.getState().setState(next);
    })
      .then(keep)
      .catch(() => undefined);
    void checkForUpdate(true);
    let focusCount = 0;
    const onFocus = () => {
      focusCount += 1;
      if (focusCount % FOCUS_CHECK_EVERY === 0) void checkForUpdate(true);
    };
    window.addEventListener('focus', onFocus);
    return () => {
      unmounted = true;
      window.removeEventListener('focus', onFocus);
      for (const stop of stops.splice(0)) stop();
    };
  }, []);

  const check = useCallback((silent = false) => checkForUpdate(silent), []);
  return { state, updateInfo, progress, error, supportsAutoUpdate, checkForUpdate: check, downloadAndInstall, restart };
}
