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

/** The window's title for a path: the page's name ("Canvas" for the chat). */
export function pageTitleFor(path: string): string {
  const name = pageNameFor(path);
  return name === 'Unknown' ? 'Page not found' : name;
}

/**
 * Each page names the window, and a move to another page puts the keyboard
 * focus on the new page's heading (once the page has drawn it), so a screen
 * reader says where the user is. The first page keeps the focus where it is.
 */
export function useRouteAnnouncement(path: string): void {
  const first = useRef(true);
  useEffect(() => {
    document.title = pageTitleFor(path);
    if (first.current) {
      first.current = false;
      return undefined;
    }
    const main = document.querySelector('main');
    if (!main) return undefined;
    const focusHeading = () => {
      // A page that put the focus on its own first field keeps it there.
      const active = document.activeElement;
      if (active instanceof HTMLElement && active !== main && main.contains(active)) return true;
      const heading = main.querySelector<HTMLElement>('h1');
      if (!heading) return false;
      if (!heading.hasAttribute('tabindex')) heading.setAttribute('tabindex', '-1');
      heading.focus({ preventScroll: true });
      return true;
    };
    if (focusHeading()) return undefined;
    // A page loaded on demand draws its heading a moment later.
    const watch = new MutationObserver(() => {
      if (focusHeading()) watch.disconnect();
    });
    watch.observe(main, { childList: true, subtree: true });
    const giveUp = setTimeout(() => watch.disconnect(), 10_000);
    return () => {
      watch.disconnect();
      clearTimeout(giveUp);
    };
  }, [path]);
}
