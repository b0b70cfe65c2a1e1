// The applications the desktop program discovered, with the access switch
// of each: "blacklisted" blocks capture from it.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { invoke, isDesktop, listen } from '../../bridge/native';

export interface Application {
  id: string;
  bundleId: string;
  name: string;
  status: string;
  iconData?: string | null;
  permanentlyBlocked: boolean;
}

/** An application that capture may read: only active and whitelisted ones are. */
export function isAllowed(app: Pick<Application, 'status' | 'permanentlyBlocked'>): boolean {
  return !app.permanentlyBlocked && (app.status === 'active' || app.status === 'whitelisted');
}

/** The message of a failed command: the command error object's message when the text is one. */
export function commandErrorText(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  try {
    const parsed: unknown = JSON.parse(text);
    if (parsed && typeof parsed === 'object' && typeof (parsed as { message?: unknown }).message === 'string') {
      return (parsed as { message: string }).message;
    }
  } catch {
    /* a plain text */
  }
  return text;
}

export function useApplications(statusFilter?: string) {
  const [applications, setApplications] = useState<Application[]>([]);
  const [isLoading, setIsLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const loading = useRef(false);
  const mounted = useRef(true);

  const refresh = useCallback(async () => {
    if (loading.current) {
      console.log('[useApplications] Load already in progress, skipping');
      return;
    }
    loading.current = true;
    setIsLoading(true);
    setError(null);
    try {
      const list = isDesktop() ? await invoke<Application[]>('apps_list') : [];
      const kept = (Array.isArray(list) ? list : []).filter((app) => statusFilter === undefined || app.status === statusFilter);
      if (mounted.current) setApplications(kept);
      console.log('[useApplications] Loaded', kept.length);
    } catch (failure) {
      console.error('[useApplications] Load error:', failure);
      if (mounted.current) setError(commandErrorText(failure));
    } finally {
      loading.current = false;
      if (mounted.current) setIsLoading(false);
    }
  }, [statusFilter]);

  useEffect(() => {
    mounted.current = true;
    void refresh();
    if (!isDesktop())
      return () => {
        mounted.current = false;
      };
    let stop: (() => void) | undefined;
    let disposed = false;
    listen('apps_discovery_complete', () => {
      console.log('[useApplications] Discovery complete event received, refreshing');
      void refresh();
    })
      .then((unlisten) => {
        if (disposed) unlisten();
        else stop = unlisten;
      })
      .catch(() => undefined);
    return () => {
      mounted.current = false;
      disposed = true;
      stop?.();
    };
  }, [refresh]);

  const setStatus = useCallback(async (bundleId: string, status: string) => {
    setError(null);
    try {
      await invoke('apps_update_status', { bundleId, status });
      setApplications((list) => list.map((app) => (app.bundleId === bundleId ? { ...app, status } : app)));
    } catch (failure) {
      console.error('[useApplications] Set status error:', failure);
      setError(commandErrorText(failure));
      throw failure;
    }
  }, []);

  const setBulkStatus = useCallback(
    async (status: string) => {
      setError(null);
      const targets = applications.filter((app) => !app.permanentlyBlocked);
      const targetIds = new Set(targets.map((app) => app.bundleId));
      setApplications((list) => list.map((app) => (targetIds.has(app.bundleId) ? { ...app, status } : app)));
      const results = await Promise.allSettled(targets.map((app) => invoke('apps_update_status', { bundleId: app.bundleId, status })));
      const failed = results.filter((result) => result.status === 'rejected').length;
      if (failed > 0) {
        console.error('[useApplications] Bulk update had', failed, 'failures');
        await refresh();
        setError(`Failed to update ${failed} application(s)`);
      }
    },
    [applications, refresh],
  );

  const counts = useMemo(() => {
    const allowed = applications.filter(isAllowed).length;
    return { whitelistedCount: allowed, blacklistedCount: applications.length - allowed, totalCount: applications.length };
  }, [applications]);

  return { applications, isLoading, error, ...counts, setStatus, setBulkStatus, refresh };
}
