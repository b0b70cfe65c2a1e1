import { act, renderHook, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AUTH_EXPIRY_KEY, AUTH_TOKEN_KEY, AuthService, REFRESH_TOKEN_KEY } from './authService';
import { authStore } from './authStore';
import type { HostedAuthClient, HostedAuthListener, HostedSession } from './hostedAuthClient';
import { SYNCED_CHAT_IDS_KEY, setChatImportStarter, useAuth } from './useAuth';
import { setAnalyticsClient } from '../../../services/analytics/telemetry';
import { DEFAULT_USER } from '../../../../../../../../tests/e2e/cloud-standin/server.mjs';
import { memoryStorage, recordingAnalyticsClient, useCloudStandin } from '../../../test/helpers';

const cloud = useCloudStandin();

const pageLoad = vi.hoisted(() => vi.fn());
vi.mock('../pageLoaders', async (original) => {
  const actual = await original<typeof import('../pageLoaders')>();
  pageLoad.mockImplementation(actual.loadLoginPage);
  return { ...actual, loadLoginPage: () => pageLoad() };
});

function fakeHosted(initial: HostedSession | null = null) {
  const listeners = new Set<HostedAuthListener>();
  const hosted: HostedAuthClient & { report: HostedAuthListener; signOutCalls: number } = {
    signOutCalls: 0,
    async getSession() {
      return { data: { session: initial }, error: null };
    },
    onAuthStateChange(listener) {
      listeners.add(listener);
      queueMicrotask(() => listener('INITIAL_SESSION', initial));
      return { unsubscribe: () => void listeners.delete(listener) };
    },
    async signOut() {
      hosted.signOutCalls += 1;
      throw new Error('hosted service unreachable');
    },
    report(event, session) {
      for (const listener of listeners) listener(event, session);
    },
  };
  return hosted;
}

function setup(hosted = fakeHosted(), storage = memoryStorage()) {
  const navigator = { navigateTo: vi.fn() };
  const service = new AuthService({ storage, navigator, baseUrl: cloud().url, hostedClient: hosted });
  const view = renderHook(() => useAuth({ service, hosted }));
  return { ...view, service, storage, navigator, hosted };
}

let analytics = recordingAnalyticsClient();

beforeEach(() => {
  authStore.setState({ user: null, isAuthenticated: false, isLoading: true, error: null });
  analytics = recordingAnalyticsClient();
  setAnalyticsClient(analytics, { endpoint: `${cloud().url}/analytics`, token: 'a'.repeat(32) });
});

afterEach(() => {
  setAnalyticsClient(null);
  setChatImportStarter(null);
});

const hostedSession: HostedSession = {
  access_token: 'hosted-access',
  refresh_token: 'hosted-refresh',
  expires_at: Date.now() / 1000 + 3600,
  user: { id: 'hosted-user', email: 'grace@example.com', user_metadata: { name: 'Grace' } },
};

async function engageRecords() {
  await waitFor(() =>
    expect(
      cloud()
        .analytics()
        .some((a) => a.kind === 'engage'),
    ).toBe(true),
  );
  return cloud()
    .analytics()
    .filter((a) => a.kind === 'engage')
    .map((a) => a.record);
}

describe('useAuth', () => {
  it('with no hosted session the first report only ends loading', async () => {
    const { result } = setup();
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    expect(result.current.isAuthenticated).toBe(false);
  });

  it('a hosted session signs the user in, identifies them and starts the import', async () => {
    const imports: string[] = [];
    setChatImportStarter(async (id) => void imports.push(id));
    const { result } = setup(fakeHosted(hostedSession));
    await waitFor(() => expect(result.current.isAuthenticated).toBe(true));
    expect(result.current.user).toEqual({ id: 'hosted-user', email: 'grace@example.com', name: 'Grace' });
    expect(imports).toEqual(['hosted-user']);
    const engage = await engageRecords();
    expect(engage.some((r) => r.$distinct_id === 'hosted-user' && r.$set?.$email === 'grace@example.com')).toBe(true);
  });

  it('SIGNED_OUT from the hosted client removes the e-mail session too', async () => {
    const storage = memoryStorage({ [AUTH_TOKEN_KEY]: 't', [AUTH_EXPIRY_KEY]: '1', [REFRESH_TOKEN_KEY]: 'r' });
    const { result, hosted } = setup(fakeHosted(hostedSession), storage);
    await waitFor(() => expect(result.current.isAuthenticated).toBe(true));
    act(() => hosted.report('SIGNED_OUT', null));
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.user).toBeNull();
    expect(storage.data.size).toBe(0);
  });

  it('login stores the session, names the user after the e-mail and identifies by the sub claim', async () => {
    const { result, service } = setup();
    await act(() => result.current.login(DEFAULT_USER.email, DEFAULT_USER.password));
    expect(result.current).toMatchObject({
      isAuthenticated: true,
      isLoading: false,
      error: null,
      user: { id: DEFAULT_USER.email, email: DEFAULT_USER.email, name: 'ada' },
    });
    expect(service.isTokenExpired()).toBe(false);
    const sub = JSON.parse(Buffer.from(service.getToken()!.split('.')[1], 'base64url').toString()).sub;
    expect(analytics.calls).toEqual(
      expect.arrayContaining([
        ['identify', sub],
        ['people.set', expect.objectContaining({ $email: DEFAULT_USER.email })],
        ['people.increment', 'total_sessions', 1],
      ]),
    );
    // Only this user's records: a previous test's profile calls may still be arriving.
    await waitFor(() =>
      expect(
        cloud()
          .analytics()
          .filter((a) => a.kind === 'engage' && a.record.$distinct_id === sub),
      ).toHaveLength(1),
    );
    const [direct] = cloud()
      .analytics()
      .filter((a) => a.kind === 'engage' && a.record.$distinct_id === sub)
      .map((a) => a.record);
    expect(direct.$set.$email).toBe(DEFAULT_USER.email);
    expect(direct.$set_once.$created).toMatch(/^\d{4}-\d\d-\d\dT/);
  });

  it('a failed login reports the message and leaves the user signed out', async () => {
    const { result } = setup();
    await act(async () => {
      await expect(result.current.login(DEFAULT_USER.email, 'nope')).rejects.toMatchObject({ statusCode: 401 });
    });
    expect(result.current.error).toBe('Invalid login credentials');
    expect(result.current.isAuthenticated).toBe(false);
    expect(result.current.isLoading).toBe(false);
    act(() => result.current.clearError());
    expect(result.current.error).toBeNull();
  });

  it('logout goes on past a failing hosted sign-out and ends on the sign-in page', async () => {
    const storage = memoryStorage({ [SYNCED_CHAT_IDS_KEY]: '["a"]', 'kestrin-last-user-id': 'u' });
    const { result, navigator, hosted } = setup(fakeHosted(), storage);
    await act(() => result.current.login(DEFAULT_USER.email, DEFAULT_USER.password));
    const heard = vi.fn();
    window.addEventListener('user:logout', heard);
    await act(() => result.current.logout());
    window.removeEventListener('user:logout', heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(hosted.signOutCalls).toBe(1);
    expect(navigator.navigateTo).toHaveBeenCalledWith('/login');
    expect([...storage.data.keys()]).toEqual(['kestrin-last-user-id']);
    expect(result.current.isAuthenticated).toBe(false);
  });

  it('logout has the sign-in page loaded before the signed-out state sends the page there', async () => {
    const { result } = setup();
    await act(() => result.current.login(DEFAULT_USER.email, DEFAULT_USER.password));
    let release: () => void = () => undefined;
    const loaded = new Promise<void>((resolve) => {
      release = resolve;
    });
    pageLoad.mockImplementationOnce(() => loaded.then(() => ({ default: () => null })));
    let done = false;
    act(() => {
      void result.current.logout().then(() => {
        done = true;
      });
    });
    await waitFor(() => expect(pageLoad).toHaveBeenCalled());
    // Still signed in while the chunk loads: nothing renders the sign-in route yet.
    expect(result.current.isAuthenticated).toBe(true);
    await act(async () => {
      release();
      await loaded;
    });
    await waitFor(() => expect(done).toBe(true));
    expect(result.current.isAuthenticated).toBe(false);
  });

  it('refreshToken keeps the user on success and signs out on failure', async () => {
    const { result } = setup();
    await act(() => result.current.login(DEFAULT_USER.email, DEFAULT_USER.password));
    await act(async () => expect(await result.current.refreshToken()).toBe(true));
    expect(result.current.isAuthenticated).toBe(true);
    cloud().script({ faults: [{ path: '/v1/auth/refresh', status: 401, json: {} }] });
    await act(async () => expect(await result.current.refreshToken()).toBe(false));
    expect(result.current.isAuthenticated).toBe(false);
  });
});
