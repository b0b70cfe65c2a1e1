// Sign-in with a Google account through the hosted authentication service
// (OAuth 2.0 with PKCE). Inside the desktop shell the provider's page opens in
// the system browser and the redirect comes back to a short-lived loopback
// server of the shell; the code is then exchanged here. In a plain browser the
// page itself goes to the provider and comes back to "/auth/callback".

import { invoke as shellInvoke, isDesktop, listen as shellListen, openExternal, type ShellEvent, type UnlistenFn } from '../../../bridge/native';
import { guardedStorage, isPlainObject, type KeyValueStorage } from '../../../lib/storage';
import { settings } from '../../../config/settings';
import { checkedServiceUrl } from '../../../config/apiConfig';
import { getHostedAuthClient, hostedErrorMessage, verifierFromEntry, verifierKeyFor, type HostedAuthClient } from './hostedAuthClient';

export const OAUTH_PROVIDER = 'google';
export const OAUTH_QUERY_PARAMS: Readonly<Record<string, string>> = Object.freeze({ prompt: 'select_account', hl: 'en' });
export const OAUTH_REDIRECT_WAIT_MS = 300_000;
export const OAUTH_URL_EVENT = 'oauth://url';

export const LOOPBACK_ANSWER_PAGE =
  '<!doctype html><html><head><meta charset="utf-8"><title>Kestrin</title></head>' +
  '<body style="font-family:system-ui,-apple-system,sans-serif;text-align:center;padding:60px">' +
  '<h2>Signed in</h2><p>You can close this tab and return to Kestrin.</p></body></html>';

export interface ProviderSignInResult {
  ok: boolean;
  error?: string;
}

export interface ProviderSignInDeps {
  hosted?: HostedAuthClient;
  storage?: KeyValueStorage;
  invoke?: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  listen?: <T>(event: string, handler: (event: ShellEvent<T>) => void) => Promise<UnlistenFn>;
  openUrl?: (url: string) => Promise<void>;
  fetchFn?: typeof fetch;
  hostedUrl?: string;
  hostedKey?: string;
  waitMs?: number;
  inShell?: boolean;
  origin?: string;
}

function randomState(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

/** The query of a redirect address: after the first "?", cut at a "#"; null without "?". */
export function redirectQuery(url: string): URLSearchParams | null {
  const at = url.indexOf('?');
  if (at < 0) return null;
  const query = url.slice(at + 1);
  const hash = query.indexOf('#');
  return new URLSearchParams(hash < 0 ? query : query.slice(0, hash));
}

/** Whether a URL the loopback server received is the redirect of this attempt. */
export function answersAttempt(url: string, state: string): boolean {
  if (!url.includes('code=')) return false;
  return redirectQuery(url)?.get('state') === state;
}

export async function signInWithGoogle(deps: ProviderSignInDeps = {}): Promise<ProviderSignInResult> {
  const hosted = deps.hosted ?? getHostedAuthClient();
  const inShell = deps.inShell ?? isDesktop();
  if (!inShell) {
    try {
      const origin = deps.origin ?? window.location.origin;
      const { error } = (await hosted.signInWithOAuth?.({
        provider: OAUTH_PROVIDER,
        options: { redirectTo: `${origin}/auth/callback`, queryParams: { ...OAUTH_QUERY_PARAMS } },
      })) ?? { error: new Error('Provider sign-in is not available') };
      if (error) return { ok: false, error: error.message || 'Google sign-in failed' };
      return { ok: true };
    } catch (failure) {
      return { ok: false, error: failure instanceof Error && failure.message ? failure.message : 'OAuth flow failed' };
    }
  }

  const invoke = deps.invoke ?? shellInvoke;
  const listen = deps.listen ?? shellListen;
  const openUrl = deps.openUrl ?? openExternal;
  const storage = deps.storage ?? guardedStorage();
  const fetchFn = deps.fetchFn ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const waitMs = deps.waitMs ?? OAUTH_REDIRECT_WAIT_MS;
  let port: number | null = null;
  const cancel = async () => {
    if (port === null) return;
    const running = port;
    port = null;
    await invoke('plugin:oauth|cancel', { port: running }).catch(() => undefined);
  };

  try {
    port = Number(await invoke<number | string>('plugin:oauth|start', { config: { response: LOOPBACK_ANSWER_PAGE } }));
    console.log('[Auth/Google] Loopback server on port', port);

    // The loopback redirect must carry the state of this attempt; anything
    // else reaching the port is not the provider's answer to it.
    const state = randomState();
    const { data, error: urlError } = (await hosted.signInWithOAuth?.({
      provider: OAUTH_PROVIDER,
      options: {
        redirectTo: `http://127.0.0.1:${port}`,
        skipBrowserRedirect: true,
        queryParams: { ...OAUTH_QUERY_PARAMS, state },
      },
    })) ?? { data: { url: null }, error: null };
    if (urlError || !data.url) {
      await cancel();
      return { ok: false, error: urlError?.message || 'Failed to get OAuth URL' };
    }

    const verifierKey = verifierKeyFor();
    const verifier = verifierFromEntry(storage.getItem(verifierKey));
    storage.removeItem(verifierKey);
    console.log('[Auth/Google] Code verifier', { present: verifier !== '', length: verifier.length });

    let received = 0;
    const callbackUrl = await new Promise<string>((resolve, reject) => {
      let unlisten: UnlistenFn | undefined;
      let done = false;
      const finish = (action: () => void) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        unlisten?.();
        action();
      };
      const timer = setTimeout(() => finish(() => reject(new Error('OAuth timed out — no redirect received within 5 minutes'))), waitMs);
      listen<unknown>(OAUTH_URL_EVENT, (event) => {
        received += 1;
        const url = typeof event.payload === 'string' ? event.payload : '';
        if (answersAttempt(url, state)) finish(() => resolve(url));
        else console.log('[Auth/Google] Ignored a request to the loopback server');
      })
        .then((stop) => {
          if (done) stop();
          else unlisten = stop;
          return openUrl(data.url!);
        })
        .catch((failure: unknown) => {
          const text = failure instanceof Error ? failure.message : String(failure);
          finish(() => reject(new Error(`Failed to open browser: ${text}`)));
        });
    });
    console.log('[Auth/Google] Received callback, onUrl fired', received);
    await cancel();

    const query = redirectQuery(callbackUrl);
    if (!query) return { ok: false, error: 'No query parameters in callback URL' };
    const code = query.get('code');
    if (!code) return { ok: false, error: 'No auth code found in callback URL' };
    if (verifier === '') return { ok: false, error: 'PKCE code_verifier is missing — cannot exchange auth code' };

    const hostedUrl = deps.hostedUrl?.replace(/\/+$/, '') ?? checkedServiceUrl(settings.hostedAuthUrl, settings.apiIsProduction);
    const key = deps.hostedKey ?? settings.hostedAuthKey;
    const response = await fetchFn(`${hostedUrl}/auth/v1/token?grant_type=pkce`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', apikey: key, Authorization: `Bearer ${key}` },
      body: JSON.stringify({ auth_code: code, code_verifier: verifier }),
    });
    const body: unknown = await response.json().catch(() => null);
    if (!response.ok) {
      const message = isPlainObject(body) ? hostedErrorMessage({ msg: body.msg, error_description: body.error_description }, '') : '';
      return { ok: false, error: message || 'Token exchange failed' };
    }
    const access = isPlainObject(body) && typeof body.access_token === 'string' ? body.access_token : '';
    const refresh = isPlainObject(body) && typeof body.refresh_token === 'string' ? body.refresh_token : '';
    if (!access || !refresh) return { ok: false, error: 'Token exchange failed' };
    const set = (await hosted.setSession?.({ access_token: access, refresh_token: refresh })) ?? {
      error: new Error('Sessions cannot be set'),
    };
    if (set.error) return { ok: false, error: set.error.message || 'OAuth flow failed' };
    console.log('[Auth/Google] Signed in');
    return { ok: true };
  } catch (failure) {
    console.error('[Auth/Google] OAuth flow failed:', failure instanceof Error ? failure.message : String(failure));
    await cancel();
    return { ok: false, error: failure instanceof Error && failure.message ? failure.message : 'OAuth flow failed' };
  }
}
