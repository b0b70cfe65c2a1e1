import { describe, expect, it, vi } from 'vitest';
import { DEFAULT_USER } from '../../../../../../../../tests/e2e/cloud-standin/server.mjs';
import type { ShellEvent, UnlistenFn } from '../../../bridge/native';
import { memoryStorage, useCloudStandin } from '../../../test/helpers';
import { createDeepLinkHandler, PASSWORD_RECOVERY_READY_EVENT, RESET_NONCE_PURPOSE } from './deepLinks';
import { HOSTED_SESSION_KEY, createHostedAuthClient, verifierKeyFor, type HostedAuthEvent } from './hostedAuthClient';
import { createLinkNonceStore } from './linkNonces';
import { OAUTH_URL_EVENT, answersAttempt, redirectQuery, signInWithGoogle } from './providerSignIn';

const cloud = useCloudStandin();

function hostedClient(storage = memoryStorage()) {
  const events: HostedAuthEvent[] = [];
  const hosted = createHostedAuthClient({ url: cloud().url, key: 'anon', storage });
  hosted.onAuthStateChange((event) => events.push(event));
  return { hosted, storage, events };
}

/**
 * The shell's side of a provider sign-in: the loopback server's port, the
 * URL events, and a "system browser" that follows the authorisation address
 * to its redirect and delivers what the loopback server would receive.
 */
function fakeShell(browse: (url: string) => Promise<string[]> = follow) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  let handler: ((event: ShellEvent<unknown>) => void) | undefined;
  const unlisten = vi.fn<UnlistenFn>(() => (handler = undefined));
  return {
    calls,
    unlisten,
    invoke: async <T>(cmd: string, args?: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return (cmd === 'plugin:oauth|start' ? 49_152 : null) as T;
    },
    listen: async <T>(event: string, h: (event: ShellEvent<T>) => void) => {
      expect(event).toBe(OAUTH_URL_EVENT);
      handler = h as (event: ShellEvent<unknown>) => void;
      return unlisten;
    },
    openUrl: async (url: string) => {
      for (const received of await browse(url)) handler?.({ event: OAUTH_URL_EVENT, id: 1, payload: received });
    },
  };
}

async function follow(url: string): Promise<string[]> {
  const answer = await fetch(url, { redirect: 'manual' });
  const location = answer.headers.get('location');
  return location ? [location] : [];
}

describe('provider sign-in inside the shell', () => {
  it('runs the whole flow: loopback, state, S256 exchange, session set, server cancelled', async () => {
    const { hosted, storage, events } = hostedClient();
    const shell = fakeShell(async (url) => {
      const [redirect] = await follow(url);
      // A favicon request and a forged redirect reach the port first.
      return ['http://127.0.0.1:49152/favicon.ico', 'http://127.0.0.1:49152/?code=forged&state=wrong', redirect!];
    });
    const result = await signInWithGoogle({ hosted, storage, ...shell, inShell: true, hostedUrl: cloud().url, hostedKey: 'anon' });
    expect(result).toEqual({ ok: true });
    expect(events).toContain('SIGNED_IN');
    expect((await hosted.getSession()).data.session?.user.email).toBe(DEFAULT_USER.email);
    expect(storage.getItem(verifierKeyFor())).toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:oauth|start', 'plugin:oauth|cancel']);
    expect(shell.calls[1]!.args).toEqual({ port: 49_152 });
    expect(shell.unlisten).toHaveBeenCalled();
    const authorize = cloud()
      .requests()
      .find((r) => r.path === '/auth/v1/authorize')!;
    expect(authorize.query).toMatchObject({ provider: 'google', redirect_to: 'http://127.0.0.1:49152', prompt: 'select_account', hl: 'en' });
    const exchange = cloud()
      .requests()
      .filter((r) => r.path === '/auth/v1/token');
    expect(exchange).toHaveLength(1);
    expect(exchange[0]!.status).toBe(200);
  });

  it.each([
    ['a 400 with msg gives msg', { status: 400, json: { msg: 'Code expired' } }, 'Code expired'],
    ['error_description next', { status: 400, json: { error: 'invalid_grant', error_description: 'Bad code' } }, 'Bad code'],
    ['a body that is not JSON', { status: 502, text: '<html>' }, 'Token exchange failed'],
  ])('token endpoint refusal: %s', async (_name, fault, message) => {
    cloud().script({ faults: [{ method: 'POST', path: '/auth/v1/token', ...fault }] });
    const { hosted, storage } = hostedClient();
    const shell = fakeShell();
    expect(await signInWithGoogle({ hosted, storage, ...shell, inShell: true, hostedUrl: cloud().url })).toEqual({ ok: false, error: message });
    expect((await hosted.getSession()).data.session).toBeNull();
  });

  it('no redirect within the wait ends with the timeout message and the server cancelled', async () => {
    const { hosted, storage } = hostedClient();
    const shell = fakeShell(async () => []);
    const running = signInWithGoogle({ hosted, storage, ...shell, inShell: true, hostedUrl: cloud().url, waitMs: 30 });
    expect(await running).toEqual({ ok: false, error: 'OAuth timed out — no redirect received within 5 minutes' });
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:oauth|start', 'plugin:oauth|cancel']);
    expect(shell.unlisten).toHaveBeenCalled();
  });

  it('a browser that cannot be opened ends the attempt with its error', async () => {
    const { hosted, storage } = hostedClient();
    const shell = { ...fakeShell(), openUrl: async () => Promise.reject(new Error('no browser')) };
    expect(await signInWithGoogle({ hosted, storage, ...shell, inShell: true })).toEqual({ ok: false, error: 'Failed to open browser: no browser' });
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:oauth|start', 'plugin:oauth|cancel']);
  });

  it.each([
    ['http://127.0.0.1:1/?code=abc&state=s1#frag', 's1', true, 'abc'],
    ['http://127.0.0.1:1/?code=abc', 's1', false, 'abc'],
    ['http://127.0.0.1:1/?code=abc&state=s2', 's1', false, 'abc'],
    ['http://127.0.0.1:1/favicon.ico', 's1', false, null],
  ])('%s answers the attempt with state %s: %s', (url, state, answers, code) => {
    expect(answersAttempt(url, state)).toBe(answers);
    expect(redirectQuery(url)?.get('code') ?? null).toBe(code);
  });
});

describe('the hosted client against the service', () => {
  it('a verifier that does not match the challenge is refused, and a code works once', async () => {
    const { hosted, storage } = hostedClient();
    const { data } = await hosted.signInWithOAuth!({ provider: 'google', options: { redirectTo: 'http://127.0.0.1:5/', skipBrowserRedirect: true } });
    const code = redirectQuery((await follow(data.url!))[0]!)!.get('code')!;
    const stored = storage.getItem(verifierKeyFor())!;
    storage.setItem(verifierKeyFor(), JSON.stringify('x'.repeat(43)));
    expect((await hosted.exchangeCodeForSession!(code)).error?.message).toBe('code verifier does not match the challenge');
    storage.setItem(verifierKeyFor(), stored);
    expect((await hosted.exchangeCodeForSession!(code)).error?.message).toBe('unknown or used authorisation code');
    expect((await hosted.getSession()).data.session).toBeNull();
  });

  it('updates the password and ends the session at the service on sign-out', async () => {
    const { hosted, storage } = hostedClient();
    const tokens = cloud().issueTokens(DEFAULT_USER.email);
    expect((await hosted.setSession!(tokens)).error).toBeNull();
    expect((await hosted.updateUser!({ password: 'a new secret' })).error).toBeNull();
    await hosted.signOut();
    expect(storage.getItem(HOSTED_SESSION_KEY)).toBeNull();
    const signIn = await fetch(`${cloud().url}/v1/auth/signin`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: DEFAULT_USER.email, password: 'a new secret' }),
    });
    expect(signIn.status).toBe(200);
    const refresh = await fetch(`${cloud().url}/auth/v1/token?grant_type=refresh_token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', apikey: 'anon' },
      body: JSON.stringify({ refresh_token: tokens.refresh_token }),
    });
    expect(refresh.status).toBe(400);
  });
});

describe('sign-in links', () => {
  async function recoveryLink(nonce: string) {
    await fetch(`${cloud().url}/v1/auth/forgot-password`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: DEFAULT_USER.email, redirectTo: `kestrin://reset-password?nonce=${nonce}` }),
    });
    return cloud().mail().at(-1)!.link;
  }

  function handler(now = () => Date.now()) {
    const { hosted, events } = hostedClient();
    const nonces = createLinkNonceStore(memoryStorage());
    const navigate = vi.fn();
    const ready = vi.fn();
    window.addEventListener(PASSWORD_RECOVERY_READY_EVENT, ready);
    return { handle: createDeepLinkHandler({ navigate, hosted, nonces, now }), hosted, nonces, navigate, ready, events };
  }

  it('a recovery link answering this program sets the session, once, and opens the reset page', async () => {
    const { handle, hosted, nonces, navigate, ready } = handler();
    const link = await recoveryLink(nonces.issue(RESET_NONCE_PURPOSE));
    await handle(link);
    expect((await hosted.getSession()).data.session?.user.email).toBe(DEFAULT_USER.email);
    expect(navigate).toHaveBeenCalledWith('/reset-password');
    expect(ready).toHaveBeenCalledTimes(1);
    await hosted.signOut();
    // The nonce was single-use: the same link later sets nothing.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const again = handler();
    await again.handle(link);
    expect((await again.hosted.getSession()).data.session).toBeNull();
  });

  it.each([
    ['without a nonce', (link: string) => link.replace(/\?nonce=[^#]*/, '')],
    ['with a nonce this program never issued', (link: string) => link.replace(/nonce=[^#]*/, 'nonce=0123')],
  ])('a link with tokens %s is ignored and counted', async (_name, tamper) => {
    const { handle, hosted, nonces, navigate } = handler();
    const link = tamper(await recoveryLink(nonces.issue(RESET_NONCE_PURPOSE)));
    await handle(link);
    expect((await hosted.getSession()).data.session).toBeNull();
    expect(navigate).not.toHaveBeenCalled();
    expect(nonces.refused).toBe(1);
  });

  it('an expired nonce is refused', () => {
    const nonces = createLinkNonceStore(memoryStorage(), 1000);
    const nonce = nonces.issue(RESET_NONCE_PURPOSE, 0);
    expect(nonces.consume(nonce, RESET_NONCE_PURPOSE, 1000)).toBe(false);
    const fresh = nonces.issue(RESET_NONCE_PURPOSE, 0);
    expect(nonces.consume(fresh, 'other purpose', 10)).toBe(false);
    expect(nonces.consume(fresh, RESET_NONCE_PURPOSE, 10)).toBe(true);
  });

  it('the same link twice within 2 s is handled once, again after 2 s; other schemes are not tracked', async () => {
    let now = 1_000_000;
    const { handle, navigate } = handler(() => now);
    const track = vi.spyOn(await import('../../../services/analytics/telemetry'), 'trackEvent');
    await handle('kestrin://open?code=nope');
    await handle('kestrin://open?code=nope');
    now += 2_000;
    await handle('kestrin://open?code=nope');
    await handle('https://example.com/?code=1');
    const tracked = track.mock.calls.filter(([name]) => name === 'Deep Link Navigated');
    expect(tracked).toEqual([
      ['Deep Link Navigated', { path: 'kestrin://open' }],
      ['Deep Link Navigated', { path: 'kestrin://open' }],
    ]);
    // The code was unknown: the exchange failed and the page stayed.
    expect(navigate).not.toHaveBeenCalled();
    expect(
      cloud()
        .requests()
        .filter((r) => r.path === '/auth/v1/token'),
    ).toHaveLength(0);
  });
});
