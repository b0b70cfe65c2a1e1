// Inside the desktop shell a web link never opens in one of the application's
// windows: a click on it goes to the system browser. When that fails the link
// stays closed; the page keeps its place.

import { isDesktop, openExternal } from '../bridge/native';
import { trackEvent } from '../services/analytics/telemetry';

export function linkDomain(href: string): string {
  try {
    const host = new URL(href).hostname;
    return host === '' ? 'unknown' : host;
  } catch {
    return 'unknown';
  }
}

export function handleDocumentClick(event: MouseEvent, open: (url: string) => Promise<void> = openExternal): void {
  const target = event.target;
  if (!(target instanceof Element)) return;
  const anchor = target.closest('a[href]');
  if (!anchor) return;
  const href = anchor.getAttribute('href') ?? '';
  if (!href.startsWith('http://') && !href.startsWith('https://')) return;
  event.preventDefault();
  event.stopPropagation();
  trackEvent('External Link Opened', { url_domain: linkDomain(href) });
  open(href).catch((error: unknown) => {
    console.warn('[AppShell] Could not open the link in the system browser:', linkDomain(href), error instanceof Error ? error.message : String(error));
  });
}

/** Installs the handler on the whole document, ahead of every other click handler. */
export function installExternalLinkHandler(): () => void {
  if (!isDesktop()) return () => undefined;
  const listener = (event: MouseEvent) => handleDocumentClick(event);
  document.addEventListener('click', listener, { capture: true });
  return () => document.removeEventListener('click', listener, { capture: true });
}
