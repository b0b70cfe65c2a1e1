import { useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { isDesktop, listen } from '../bridge/native';
import { pageNameFor, trackEvent } from '../services/analytics/telemetry';

/** "Page Viewed" for the first path and every change of it; a repeat of the same path counts once. */
export function usePageViewTracking(path: string): void {
  const last = useRef<string | null>(null);
  useEffect(() => {
    if (last.current === path) return;
    last.current = path;
    trackEvent('Page Viewed', { path, page_name: pageNameFor(path) });
  }, [path]);
}

/** The native program can send the main window to a route ("navigate" with the path). */
export function useNavigateEvent(): void {
  const navigate = useNavigate();
  useEffect(() => {
    if (!isDesktop()) return;
    let stop: (() => void) | undefined;
    let disposed = false;
    listen<unknown>('navigate', (event) => {
      if (typeof event.payload === 'string' && event.payload !== '') navigate(event.payload);
    })
      .then((unlisten) => {
        if (disposed) unlisten();
        else stop = unlisten;
      })
      .catch(() => undefined);
    return () => {
      disposed = true;
      stop?.();
    };
  }, [navigate]);
}
