// "kestrin://" links handed over by the desktop program: the links the
// application was opened with, and each one a running program receives. A
// link with an authorisation code or with session tokens signs the user in
// and leads to the password-reset page (a recovery link) or to the canvas.

import { invoke as shellInvoke, isDesktop, listen as shellListen, type ShellEvent, type UnlistenFn } from '../../../bridge/native';
import { trackEvent } from '../../../services/analytics/telemetry';
import { getHostedAuthClient, type HostedAuthClient } from './hostedAuthClient';
import { getLinkNonceStore, type LinkNonceStore } from './linkNonces';

export const LINK_SCHEME = 'kestrin://';
export const DUPLICATE_LINK_WINDOW_MS = 2_000;
export const DEEP_LINK_EVENT = 'deep-link://new-url';
export const PASSWORD_RECOVERY_READY_EVENT = 'password-recovery-ready';
export const RESET_NONCE_PURPOSE = 'reset-password';

export interface DeepLinkDeps {
  navigate(path: string, options?: { replace?: boolean }): void;
  hosted?: HostedAuthClient;
  nonces?: LinkNonceStore;
  invoke?: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen?: <T>(event: string, handler: (event: ShellEvent<T>) => void) => Promise<UnlistenFn>;
  now?: () => number;
}

function firstUrl(payload: unknown): string | null {
  if (typeof payload === 'string') return payload;
  if (Array.isArray(payload) && typeof payload[0] === 'string') return payload[0];
  return null;
}

/** The link's path as tracked: cut at its first "?" or "#". */
export function trackedPath(url: string): string {
  return url.split(/[?#]/, 1)[0] ?? url;
}

function queryOf(url: string): URLSearchParams {
  const at = url.indexOf('?');
  if (at < 0) return new URLSearchParams();
  const rest = url.slice(at + 1);
  const hash = rest.indexOf('#');
  return new URLSearchParams(hash < 0 ? rest : rest.slice(0, hash));
}

function fragmentOf(url: string): URLSearchParams {
  const at = url.indexOf('#');
  return new URLSearchParams(at < 0 ? '' : url.slice(at + 1));
}

/** Handles links; returns the handler the tests and the listener feed. */
export function createDeepLinkHandler(deps: DeepLinkDeps) {
  const hosted = deps.hosted ?? getHostedAuthClient();
  const nonces = deps.nonces ?? getLinkNonceStore();
  const now = deps.now ?? Date.now;
  let lastUrl: string | null = null;
  let lastAt = 0;

  const arrive = (recovery: boolean) => {
    if (recovery) {
      deps.navigate('/reset-password');
      window.dispatchEvent(new CustomEvent(PASSWORD_RECOVERY_READY_EVENT));
    } else {
      deps.navigate('/', { replace: true });
    }
  };

  return async function handle(url: string): Promise<void> {
    if (!url.startsWith(LINK_SCHEME)) return;
    const at = now();
    if (url === lastUrl && at - lastAt < DUPLICATE_LINK_WINDOW_MS) return;
    lastUrl = url;
    lastAt = at;
    trackEvent('Deep Link Navigated', { path: trackedPath(url) });

    const recovery = url.includes('reset-password');
    const code = queryOf(url).get('code');
    if (code) {
      const result = (await hosted.exchangeCodeForSession?.(code)) ?? { error: new Error('Code exchange is not available') };
      if (result.error) {
        console.error('[DeepLink] PKCE exchange failed:', result.error.message);
        return;
      }
      arrive(recovery);
      return;
    }

    const fragment = fragmentOf(url);
    const access = fragment.get('access_token');
    const refresh = fragment.get('refresh_token');
    if (!access || !refresh) return;
    // Tokens in a link set a session only when they answer a request this
    // program made (its nonce came back with them); anyone can send a link.
    if (!nonces.consume(queryOf(url).get('nonce'), RESET_NONCE_PURPOSE)) {
      console.warn('[DeepLink] Ignored a link with session tokens that answers no request of this program; ignored so far:', nonces.refused);
      return;
    }
    const result = (await hosted.setSession?.({ access_token: access, refresh_token: refresh })) ?? {
      error: new Error('Sessions cannot be set'),
    };
    if (result.error) {
      console.error('[DeepLink] Failed to set session:', result.error.message);
      return;
    }
    arrive(recovery);
  };
}

/** Starts the link handling inside the desktop shell; returns a function that stops it. */
export function startDeepLinks(deps: DeepLinkDeps): () => void {
  if (!isDesktop() && !deps.invoke) return () => undefined;
  const invoke = deps.invoke ?? shellInvoke;
  const listen = deps.listen ?? shellListen;
  const handle = createDeepLinkHandler(deps);
  let stopped = false;
  let unlisten: UnlistenFn | undefined;
  (async () => {
    try {
      const launched = firstUrl(await invoke<unknown>('plugin:deep-link|get_current'));
      if (launched && !stopped) await handle(launched);
      const stop = await listen<unknown>(DEEP_LINK_EVENT, (event) => {
        const url = firstUrl(event.payload);
        if (url) void handle(url);
      });
      if (stopped) stop();
      else unlisten = stop;
    } catch (failure) {
      console.error('[DeepLink] Failed to initialise deep link listener:', failure instanceof Error ? failure.message : String(failure));
    }
  })();
  return () => {
    stopped = true;
    unlisten?.();
  };
}
