import { afterEach, describe, expect, it, vi } from 'vitest';
import { HOSTED_SESSION_KEY, createHostedAuthClient, type HostedAuthEvent, type HostedSession } from './hostedAuthClient';
import { memoryStorage, unsignedToken } from '../../../test/helpers';

const NOW = Date.UTC(2025, 2, 3, 9, 0, 0);
const nowS = NOW / 1000;

function stored(expiresAt: number): HostedSession {
  return { access_token: 'old-access', refresh_token: 'old-refresh', expires_at: expiresAt, user: { id: 'u1', email: 'ada@example.com' } };
}

function tokenAnswer(expiresIn = 3600) {
  return new Response(
    JSON.stringify({
      access_token: unsignedToken({ sub: 'u1', email: 'ada@example.com' }),
      refresh_token: 'new-refresh',
      expires_in: expiresIn,
      user: { id: 'u1', email: 'ada@example.com', user_metadata: { full_name: 'Ada' } },
    }),
    { status: 200 },
  );
}

function client(session: HostedSession | null, fetchFn: typeof fetch) {
  const storage = memoryStorage(session ? { [HOSTED_SESSION_KEY]: JSON.stringify(session) } : {});
  const events: [HostedAuthEvent, string | null][] = [];
  const hosted = createHostedAuthClient({ url: 'https://auth.test', key: 'anon-key', storage, fetchFn, retryDelaysMs: [1000, 1000] });
  hosted.onAuthStateChange((event, s) => events.push([event, s?.access_token ?? null]));
  return { hosted, storage, events };
}

afterEach(() => {
  vi.useRealTimers();
});

describe('hosted-auth client', () => {
  it('reports a stored valid session to each new subscriber as INITIAL_SESSION', async () => {
    vi.useFakeTimers({ now: NOW });
    const fetchFn = vi.fn<typeof fetch>();
    const { hosted, events } = client(stored(nowS + 3600), fetchFn);
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toEqual([['INITIAL_SESSION', 'old-access']]);
    const late: HostedAuthEvent[] = [];
    hosted.onAuthStateChange((event) => late.push(event));
    await vi.advanceTimersByTimeAsync(0);
    expect(late).toEqual(['INITIAL_SESSION']);
    expect(fetchFn).not.toHaveBeenCalled();
  });

  it('renews the session a minute before it expires', async () => {
    vi.useFakeTimers({ now: NOW });
    const fetchFn = vi.fn<typeof fetch>(async () => tokenAnswer());
    const { storage, events } = client(stored(nowS + 600), fetchFn);
    await vi.advanceTimersByTimeAsync(539_000);
    expect(fetchFn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    const [url, init] = fetchFn.mock.calls[0];
    expect(url).toBe('https://auth.test/auth/v1/token?grant_type=refresh_token');
    expect(JSON.parse(String(init?.body))).toEqual({ refresh_token: 'old-refresh' });
    expect(events.map(([event]) => event)).toEqual(['INITIAL_SESSION', 'TOKEN_REFRESHED']);
    expect(JSON.parse(storage.getItem(HOSTED_SESSION_KEY)!).refresh_token).toBe('new-refresh');
  });

  it('holds the first report back while an expired session waits for the network', async () => {
    vi.useFakeTimers({ now: NOW });
    let online = false;
    const fetchFn = vi.fn<typeof fetch>(async () => {
      if (!online) throw new TypeError('Failed to fetch');
      return tokenAnswer();
    });
    const { hosted, events } = client(stored(nowS - 10), fetchFn);
    let answered = false;
    void hosted.getSession().then(() => (answered = true));
    await vi.advanceTimersByTimeAsync(1500);
    expect(events).toEqual([]);
    expect(answered).toBe(false);
    online = true;
    await vi.advanceTimersByTimeAsync(1000);
    expect(events).toEqual([['INITIAL_SESSION', expect.stringMatching(/^ey/)]]);
    expect(answered).toBe(true);
  });

  it('gives up waiting after its retries but keeps the stored session for a later start', async () => {
    vi.useFakeTimers({ now: NOW });
    const fetchFn = vi.fn<typeof fetch>(async () => {
      throw new TypeError('Failed to fetch');
    });
    const { storage, events } = client(stored(nowS - 10), fetchFn);
    await vi.advanceTimersByTimeAsync(2100);
    expect(fetchFn).toHaveBeenCalledTimes(3);
    expect(events).toEqual([['INITIAL_SESSION', 'old-access']]);
    expect(storage.getItem(HOSTED_SESSION_KEY)).not.toBeNull();
  });

  it('ends a session the service refuses to renew', async () => {
    vi.useFakeTimers({ now: NOW });
    const fetchFn = vi.fn<typeof fetch>(async () => new Response('{"error":"invalid_grant"}', { status: 400 }));
    const { storage, events } = client(stored(nowS - 10), fetchFn);
    await vi.advanceTimersByTimeAsync(0);
    expect(events).toEqual([['INITIAL_SESSION', null]]);
    expect(storage.getItem(HOSTED_SESSION_KEY)).toBeNull();
  });

  it('a sign-out during a running refresh stays signed out', async () => {
    vi.useFakeTimers({ now: NOW });
    let answer: (response: Response) => void = () => undefined;
    const fetchFn = vi.fn<typeof fetch>(async (input) => {
      if (String(input).includes('grant_type=refresh_token')) return new Promise<Response>((resolve) => (answer = resolve));
      return new Response('{}', { status: 204 });
    });
    const { hosted, storage, events } = client(stored(nowS + 600), fetchFn);
    await vi.advanceTimersByTimeAsync(540_000);
    expect(fetchFn).toHaveBeenCalledTimes(1);
    await hosted.signOut();
    answer(tokenAnswer());
    await vi.advanceTimersByTimeAsync(3_600_000);
    expect(events.map(([event]) => event)).toEqual(['INITIAL_SESSION', 'SIGNED_OUT']);
    expect(storage.getItem(HOSTED_SESSION_KEY)).toBeNull();
    expect((await hosted.getSession()).data.session).toBeNull();
    expect(fetchFn.mock.calls.filter(([url]) => String(url).includes('refresh_token'))).toHaveLength(1);
  });

  it.each([
    ['25 days', 25],
    ['a year', 365],
  ])('a session valid for %s is renewed once, a minute before it ends', async (_name, days) => {
    vi.useFakeTimers({ now: NOW });
    const lifetime = days * 86_400;
    const fetchFn = vi.fn<typeof fetch>(async () => tokenAnswer(lifetime));
    client(stored(nowS + lifetime), fetchFn);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fetchFn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(lifetime * 1000 - 121_000);
    expect(fetchFn).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2_000);
    expect(fetchFn).toHaveBeenCalledTimes(1);
  });

  it('signs out: storage cleared, SIGNED_OUT reported once', async () => {
    vi.useFakeTimers({ now: NOW });
    const { hosted, storage, events } = client(stored(nowS + 3600), vi.fn<typeof fetch>());
    await hosted.signOut();
    await hosted.signOut();
    expect(events.map(([event]) => event)).toEqual(['INITIAL_SESSION', 'SIGNED_OUT']);
    expect(storage.getItem(HOSTED_SESSION_KEY)).toBeNull();
    expect((await hosted.getSession()).data.session).toBeNull();
  });

  it.each([
    ['not JSON', '{'],
    ['missing user', JSON.stringify({ access_token: 'a', refresh_token: 'r', expires_at: 1 })],
    ['empty token', JSON.stringify({ ...stored(nowS + 60), access_token: '' })],
  ])('treats a stored session that is %s as none', async (_name, raw) => {
    const fetchFn = vi.fn<typeof fetch>();
    const hosted = createHostedAuthClient({ url: 'https://auth.test', key: 'k', storage: memoryStorage({ [HOSTED_SESSION_KEY]: raw }), fetchFn });
    expect((await hosted.getSession()).data.session).toBeNull();
    expect(fetchFn).not.toHaveBeenCalled();
  });
});
