import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  AUTH_EXPIRY_KEY,
  AUTH_TOKEN_KEY,
  AuthService,
  AuthenticationError,
  REFRESH_TOKEN_KEY,
  STANDIN_HELP,
  extractAccessToken,
  extractExpiresIn,
  extractRefreshToken,
  forgotPassword,
  formatBearerToken,
  signup,
  verifyOtp,
} from './authService';
import type { HostedAuthClient, HostedAuthListener } from './hostedAuthClient';
import { DEFAULT_USER } from '../../../../../../../../tests/e2e/cloud-standin/server.mjs';
import { captureConsole, memoryStorage, noHostedSession, useCloudStandin } from '../../../test/helpers';

const cloud = useCloudStandin();
const NOW = Date.UTC(2025, 0, 15, 12, 0, 0);

function service(storage = memoryStorage(), hostedClient: HostedAuthClient = noHostedSession) {
  const navigator = { navigateTo: vi.fn() };
  return { storage, navigator, auth: new AuthService({ storage, navigator, baseUrl: cloud().url, hostedClient }) };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('reading token answers', () => {
  const session = { access_token: 'A', refresh_token: 'R', expires_in: 120 };
  it.each([
    ['flat', session, 'A', 'R', 120],
    ['flat without expires_in', { access_token: 'A' }, 'A', null, 3600],
    ['flat with a text expires_in', { access_token: 'A', expires_in: '60' }, 'A', null, 3600],
    ['wrapped, ok', { ok: true, data: { session } }, 'A', 'R', 120],
    ['wrapped, ok, expires_in 0', { ok: true, data: { session: { ...session, expires_in: 0 } } }, 'A', 'R', 3600],
    ['wrapped, not ok', { ok: false, data: { session } }, null, null, 3600],
    ['wrapped without session', { ok: true, data: {} }, null, null, 3600],
    ['not an object', 'A', null, null, 3600],
    ['null', null, null, null, 3600],
  ])('%s', (_name, body, access, refresh, expiresIn) => {
    expect(extractAccessToken(body)).toBe(access);
    expect(extractRefreshToken(body)).toBe(refresh);
    expect(extractExpiresIn(body)).toBe(expiresIn);
  });

  it.each([
    [null, null],
    ['', null],
    ['   ', null],
    ['abc', 'Bearer abc'],
  ])('formatBearerToken(%j) is %j', (token, header) => {
    expect(formatBearerToken(token)).toBe(header);
  });
});

describe('sign-in', () => {
  it.each([
    ['an hour-long token is capped at 15 minutes', 7200, NOW + 900_000],
    ['a one-minute token keeps its minute', 60, NOW + 60_000],
    ['no expires_in counts as an hour, capped', null, NOW + 900_000],
  ])('%s', async (_name, expiresIn, expected) => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW });
    cloud().script({ config: { expiresIn } });
    const { auth, storage } = service();
    await auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password });
    expect(storage.getItem(AUTH_EXPIRY_KEY)).toBe(String(expected));
    expect(auth.getToken()).toMatch(/^ey/);
    expect(auth.isTokenExpired()).toBe(false);
    expect(auth.getAuthorizationHeader()).toBe(`Bearer ${auth.getToken()}`);
  });

  it('reads the wrapped answer shape', async () => {
    cloud().script({ config: { authShape: 'wrapped' } });
    const { auth, storage } = service();
    await auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password });
    expect(storage.getItem(AUTH_TOKEN_KEY)).toMatch(/^ey/);
    expect(storage.getItem(REFRESH_TOKEN_KEY)).not.toBeNull();
  });

  it.each([
    ['error.message', { json: { error: { message: 'Bad one' } } }, 'Bad one'],
    ['message', { json: { message: 'Locked' } }, 'Locked'],
    ['msg', { json: { msg: 'Nope' } }, 'Nope'],
    ['error_description', { json: { error: 'invalid_grant', error_description: 'Expired' } }, 'Expired'],
    ['a JSON object without text', { json: { code: 7 } }, '{"code":7}'],
    ['plain text', { text: 'Service down' }, 'Service down'],
    ['an empty body', { text: '' }, 'Authentication failed'],
  ])('a refusal carrying %s shows the words, not the raw body', async (_name, body, message) => {
    cloud().script({ faults: [{ path: '/v1/auth/signin', status: 400, ...body }] });
    await expect(service().auth.signIn({ email: DEFAULT_USER.email, password: 'x' })).rejects.toMatchObject({ message, statusCode: 400 });
  });

  // A request that gets no answer names the service; a build pointed at a
  // placeholder address (the default build's) also says where to read about
  // the stand-in. A refused port is a real unreachable service; WebKit's
  // "Load failed" and an unresolvable placeholder host are injected.
  it.each([
    ['a refused port', 'http://127.0.0.1:1', undefined, 'http://127.0.0.1:1', false],
    ['the default build, WebKit words', 'https://api.kestrin.example', new TypeError('Load failed'), 'https://api.kestrin.example', true],
    ['a bare placeholder host', 'https://example/api', new TypeError('Failed to fetch'), 'https://example', true],
    ['a real-looking host', 'https://api.kestrin.test:8443', new TypeError('Load failed'), 'https://api.kestrin.test:8443', false],
  ])('sign-in and sign-up to %s name the unreachable service', async (_name, baseUrl, thrown, origin, placeholder) => {
    const fetchFn = thrown === undefined ? undefined : vi.fn<typeof fetch>().mockRejectedValue(thrown);
    const auth = new AuthService({ storage: memoryStorage(), navigator: { navigateTo: vi.fn() }, baseUrl, hostedClient: noHostedSession, fetchFn });
    const failures = [
      await auth.signIn({ email: 'a@b.c', password: 'long enough' }).catch((error: unknown) => error),
      await signup('a@b.c', 'long enough', undefined, { baseUrl, fetchFn }).catch((error: unknown) => error),
    ];
    for (const failure of failures) {
      expect(failure).toBeInstanceOf(AuthenticationError);
      const message = (failure as Error).message;
      expect(message).toContain(`Cannot reach the Kestrin service at ${origin}.`);
      expect(message.includes(STANDIN_HELP)).toBe(placeholder);
      expect(message).not.toMatch(/Load failed|Failed to fetch/);
    }
  });

  it('a failure other than an unanswered request keeps its own words', async () => {
    const fetchFn = vi.fn<typeof fetch>().mockRejectedValue(new DOMException('The operation was aborted.', 'AbortError'));
    const auth = new AuthService({ storage: memoryStorage(), navigator: { navigateTo: vi.fn() }, baseUrl: 'https://api.kestrin.example', hostedClient: noHostedSession, fetchFn });
    await expect(auth.signIn({ email: 'a@b.c', password: 'long enough' })).rejects.toMatchObject({ name: 'AbortError' });
  });

  it('shows the service message of a refusal, with the status', async () => {
    const { auth, storage } = service();
    const failure = await auth.signIn({ email: DEFAULT_USER.email, password: 'wrong' }).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(AuthenticationError);
    expect((failure as AuthenticationError).name).toBe('AuthenticationError');
    expect((failure as AuthenticationError).message).toBe('Invalid login credentials');
    expect((failure as AuthenticationError).statusCode).toBe(401);
    expect(storage.data.size).toBe(0);
    expect(auth.isLoading).toBe(false);
  });

  it('refuses a success without access token, without a status', async () => {
    cloud().script({ faults: [{ path: '/v1/auth/signin', status: 200, json: { ok: false, data: { session: { access_token: 'A' } } } }] });
    const { auth, storage } = service();
    const failure = await auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password }).catch((e: unknown) => e);
    expect(failure).toMatchObject({ message: 'Invalid response: missing access_token', statusCode: undefined });
    expect(storage.getItem(AUTH_TOKEN_KEY)).toBeNull();
  });

  it('keeps a stored refresh token when the answer brings none', async () => {
    cloud().script({ config: { omitRefreshToken: true } });
    const { auth, storage } = service(memoryStorage({ [REFRESH_TOKEN_KEY]: 'earlier-refresh' }));
    await auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password });
    expect(storage.getItem(REFRESH_TOKEN_KEY)).toBe('earlier-refresh');
    expect(storage.getItem(AUTH_TOKEN_KEY)).toMatch(/^ey/);
  });

  it('never logs a token', async () => {
    const { auth, storage } = service();
    const logged = await captureConsole(async () => {
      await auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password });
      await auth.refreshToken();
      await verifyOtp(DEFAULT_USER.email, '123456', { baseUrl: cloud().url, service: auth });
    });
    const secrets = [storage.getItem(AUTH_TOKEN_KEY), storage.getItem(REFRESH_TOKEN_KEY)];
    for (const request of cloud().requests()) {
      const body = request.body as Record<string, string>;
      if (body && typeof body === 'object' && body.refresh_token) secrets.push(body.refresh_token);
    }
    expect(logged).toContain('[AuthService]');
    expect(logged).toContain(DEFAULT_USER.email);
    for (const secret of secrets) {
      expect(secret).toBeTruthy();
      expect(logged).not.toContain(secret!);
    }
    expect(logged).not.toContain(DEFAULT_USER.password);
  });
});

describe('expiry', () => {
  it.each([
    ['no token', {}, true, null],
    ['no expiry', { [AUTH_TOKEN_KEY]: 't' }, true, null],
    ['unreadable expiry', { [AUTH_TOKEN_KEY]: 't', [AUTH_EXPIRY_KEY]: 'abc' }, true, null],
    ['expiry now', { [AUTH_TOKEN_KEY]: 't', [AUTH_EXPIRY_KEY]: String(NOW) }, true, NOW],
    ['expiry ahead', { [AUTH_TOKEN_KEY]: 't', [AUTH_EXPIRY_KEY]: String(NOW + 1) }, false, NOW + 1],
    ['fractional expiry', { [AUTH_TOKEN_KEY]: 't', [AUTH_EXPIRY_KEY]: `${NOW + 5000}.5` }, true, null],
  ])('%s', (_name, stored, expired, expiry) => {
    vi.useFakeTimers({ toFake: ['Date'], now: NOW });
    const { auth } = service(memoryStorage(stored));
    expect(auth.isTokenExpired()).toBe(expired);
    expect(auth.getExpirationTime()).toBe(expiry);
    expect(auth.getAuthState().isAuthenticated).toBe(!expired);
  });

  it('uses a hosted session token while no e-mail session exists, and refresh does not touch it', async () => {
    let report: HostedAuthListener = () => undefined;
    const hosted: HostedAuthClient = {
      ...noHostedSession,
      onAuthStateChange(listener) {
        report = listener;
        return { unsubscribe() {} };
      },
    };
    const { auth } = service(memoryStorage(), hosted);
    report('SIGNED_IN', { access_token: 'hosted-token', refresh_token: 'r', expires_at: 0, user: { id: 'u' } });
    expect(auth.getToken()).toBe('hosted-token');
    expect(auth.isTokenExpired()).toBe(true);
    expect(await auth.refreshToken()).toBe(false);
    expect(cloud().requests()).toHaveLength(0);
    expect(auth.getToken()).toBe('hosted-token');
    report('SIGNED_OUT', null);
    expect(auth.getToken()).toBeNull();
  });
});

describe('refresh', () => {
  async function signedIn() {
    const { auth, storage } = service();
    await auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password });
    return { auth, storage };
  }

  it('sends one request for callers that arrive together, and all share its result', async () => {
    const { auth, storage } = await signedIn();
    const before = storage.getItem(REFRESH_TOKEN_KEY);
    cloud().script({ faults: [{ path: '/v1/auth/refresh', delayMs: 50, times: 1 }] });
    const results = await Promise.all([auth.refreshToken(), auth.refreshToken(), auth.refreshToken()]);
    expect(results).toEqual([true, true, true]);
    expect(
      cloud()
        .requests()
        .filter((r) => r.path === '/v1/auth/refresh'),
    ).toHaveLength(1);
    expect(storage.getItem(REFRESH_TOKEN_KEY)).not.toBe(before);
    // The slot is free again: a later call makes a new request with the rotated token.
    expect(await auth.refreshToken()).toBe(true);
    expect(
      cloud()
        .requests()
        .filter((r) => r.path === '/v1/auth/refresh'),
    ).toHaveLength(2);
  });

  it.each([
    ['a sign-in', async (auth: AuthService) => auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password })],
    ['a sign-out', async (auth: AuthService) => auth.logout()],
    [
      'a sign-out that removes the keys directly',
      async (auth: AuthService) => {
        auth.storage.removeItem(AUTH_TOKEN_KEY);
        auth.storage.removeItem(AUTH_EXPIRY_KEY);
        auth.storage.removeItem(REFRESH_TOKEN_KEY);
      },
    ],
  ])('a refresh answered after %s leaves what that stored', async (_name, change) => {
    // The refresh answer is held back until the other change has been made.
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    const fetchFn: typeof fetch = async (input, init) => {
      const answer = await fetch(input, init);
      if (String(input).endsWith('/v1/auth/refresh')) await held;
      return answer;
    };
    const storage = memoryStorage();
    const auth = new AuthService({ storage, navigator: { navigateTo: vi.fn() }, baseUrl: cloud().url, hostedClient: noHostedSession, fetchFn });
    await auth.signIn({ email: DEFAULT_USER.email, password: DEFAULT_USER.password });
    const refreshing = auth.refreshToken();
    await vi.waitFor(() =>
      expect(
        cloud()
          .requests()
          .some((r) => r.path === '/v1/auth/refresh'),
      ).toBe(true),
    );
    await change(auth);
    const after = new Map(storage.data);
    release();
    expect(await refreshing).toBe(false);
    expect(storage.data).toEqual(after);
  });

  it('without a stored refresh token answers false and sends nothing', async () => {
    const { auth } = service();
    expect(await auth.refreshToken()).toBe(false);
    expect(cloud().requests()).toHaveLength(0);
  });

  it.each([
    ['a refusal', { path: '/v1/auth/refresh', status: 401, json: { error: { message: 'no' } } }],
    ['an answer without token', { path: '/v1/auth/refresh', status: 200, json: { refresh_token: 'x' } }],
    ['a body that is not JSON', { path: '/v1/auth/refresh', status: 200, text: '<html>' }],
    ['a dropped connection', { path: '/v1/auth/refresh', drop: true }],
  ])('%s yields false and leaves the stored values', async (_name, fault) => {
    const { auth, storage } = await signedIn();
    const before = new Map(storage.data);
    cloud().script({ faults: [fault] });
    expect(await auth.refreshToken()).toBe(false);
    expect(storage.data).toEqual(before);
  });
});

describe('account calls', () => {
  it('sign-up trims the full name and leaves out a blank one', async () => {
    await signup('new@example.com', 'secret123', '  Grace Hopper ', { baseUrl: cloud().url });
    const answer = await signup('other@example.com', 'secret123', '   ', { baseUrl: cloud().url });
    expect(answer.confirmationRequired).toBe(true);
    const bodies = cloud()
      .requests()
      .map((r) => r.body);
    expect(bodies[0]).toEqual({ email: 'new@example.com', password: 'secret123', full_name: 'Grace Hopper' });
    expect(bodies[1]).toEqual({ email: 'other@example.com', password: 'secret123' });
  });

  it.each([
    ['error.message', { path: '/v1/auth/signup', status: 400, json: { error: { message: 'User already registered' } } }, 'User already registered', 400],
    ['message', { path: '/v1/auth/signup', status: 422, json: { message: 'Weak password' } }, 'Weak password', 422],
    ['nothing readable', { path: '/v1/auth/signup', status: 500, text: 'oops' }, 'Sign up failed', 500],
  ])('sign-up failure message from %s', async (_name, fault, message, status) => {
    cloud().script({ faults: [fault] });
    await expect(signup('x@example.com', 'secret123', undefined, { baseUrl: cloud().url })).rejects.toMatchObject({ message, statusCode: status });
  });

  it('code verification stores the session like a sign-in, and reports a wrong code', async () => {
    const storage = memoryStorage();
    const { auth } = service(storage);
    await signup('new@example.com', 'secret123', undefined, { baseUrl: cloud().url });
    await expect(verifyOtp('new@example.com', '000000', { baseUrl: cloud().url, service: auth })).rejects.toMatchObject({
      message: 'Invalid or expired code',
      statusCode: 400,
    });
    expect(storage.getItem(AUTH_TOKEN_KEY)).toBeNull();
    await verifyOtp('new@example.com', '123456', { baseUrl: cloud().url, service: auth });
    expect(storage.getItem(AUTH_TOKEN_KEY)).toMatch(/^ey/);
    expect(storage.getItem(REFRESH_TOKEN_KEY)).not.toBeNull();
  });

  it('password recovery answered 429 says to wait, whatever the body', async () => {
    cloud().script({ faults: [{ path: '/v1/auth/forgot-password', status: 429, json: { error: { message: 'slow down' } } }] });
    await expect(forgotPassword('ada@example.com', undefined, { baseUrl: cloud().url })).rejects.toMatchObject({
      message: 'Too many requests. Please try again later.',
      statusCode: 429,
    });
  });

  it('password recovery sends redirectTo only when given', async () => {
    await forgotPassword('ada@example.com', undefined, { baseUrl: cloud().url });
    await forgotPassword('ada@example.com', 'kestrin://reset-password', { baseUrl: cloud().url });
    expect(
      cloud()
        .requests()
        .map((r) => r.body),
    ).toEqual([{ email: 'ada@example.com' }, { email: 'ada@example.com', redirectTo: 'kestrin://reset-password' }]);
  });

  it('logout removes the three keys and loads the sign-in page', () => {
    const { auth, storage, navigator } = service(memoryStorage({ [AUTH_TOKEN_KEY]: 't', [AUTH_EXPIRY_KEY]: '1', [REFRESH_TOKEN_KEY]: 'r', other: 'kept' }));
    auth.logout();
    expect([...storage.data.keys()]).toEqual(['other']);
    expect(navigator.navigateTo).toHaveBeenCalledWith('/login');
  });
});
