import { act, render, screen } from '@testing-library/react';
import { RouterProvider, createMemoryRouter, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AuthLayout } from './AuthLayout';
import { routes } from './routes';
import { authStore } from '../features/auth';
import type { HostedAuthClient, HostedSession } from '../features/auth';
import { unsignedToken } from '../test/helpers';
import { ThemeProvider } from '../features/settings';

const session: HostedSession = { access_token: 'a', refresh_token: 'r', expires_at: 4_000_000_000, user: { id: 'u' } };

/** A hosted client whose reports never arrive; getSession answers as given. */
function silentHosted(getSession: () => Promise<HostedSession | null>): HostedAuthClient {
  return {
    getSession: async () => ({ data: { session: await getSession() }, error: null }),
    onAuthStateChange: () => ({ unsubscribe() {} }),
    signOut: async () => ({ error: null }),
  };
}

function LoginProbe() {
  const location = useLocation();
  const from = (location.state as { from?: { pathname: string } } | null)?.from?.pathname;
  return <p>login page, from {from}</p>;
}

function renderGuard(hosted: HostedAuthClient, path = '/settings') {
  const router = createMemoryRouter(
    [
      { path: '/login', element: <LoginProbe /> },
      { element: <AuthLayout hosted={hosted} />, children: [{ path: '/settings', element: <p>protected page</p> }] },
    ],
    { initialEntries: [path] },
  );
  render(<RouterProvider router={router} />);
  return router;
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.useRealTimers();
});

describe('guard', () => {
  it('a signed-out user goes to the sign-in page, which learns where they came from', async () => {
    authStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
    const router = renderGuard(silentHosted(async () => null));
    await screen.findByText('login page, from /settings');
    expect(router.state.historyAction).toBe('REPLACE');
  });

  it('a hosted session the session state has not caught up with lets the user in', async () => {
    authStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
    renderGuard(silentHosted(async () => session));
    await screen.findByText('protected page');
  });

  it('a hosted session found once does not outlive a later sign-out', async () => {
    authStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
    let current: HostedSession | null = session;
    renderGuard(silentHosted(async () => current));
    await screen.findByText('protected page');
    act(() => authStore.setState({ user: { id: 'u', email: 'u@example.com', name: 'u' }, isAuthenticated: true }));
    current = null;
    act(() => authStore.getState().reset());
    await screen.findByText('login page, from /settings');
  });

  it('a signed-in user sees the page without a session check', async () => {
    authStore.setState({ user: { id: 'u', email: 'e', name: 'n' }, isAuthenticated: true, isLoading: false, error: null });
    localStorage.setItem('kestrin-auth-token', unsignedToken({ sub: 'u', email: 'e@x.io' }));
    localStorage.setItem('kestrin-auth-expiry', String(Date.now() + 600_000));
    const getSession = vi.fn(async () => null);
    renderGuard(silentHosted(getSession));
    await screen.findByText('protected page');
    expect(getSession).not.toHaveBeenCalled();
  });

  it('a session check that never answers gives up after 10 s', async () => {
    vi.useFakeTimers();
    authStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
    renderGuard(silentHosted(() => new Promise(() => undefined)));
    expect(screen.getByText('Checking authentication...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(9_999));
    expect(screen.getByText('Checking authentication...')).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText(/login page/)).toBeTruthy();
  });

  it('while the session state keeps loading, the 15 s limit passes but the placeholder stays until loading ends', async () => {
    vi.useFakeTimers();
    authStore.setState({ user: null, isAuthenticated: false, isLoading: true, error: null });
    renderGuard(silentHosted(() => new Promise(() => undefined)));
    await act(() => vi.advanceTimersByTimeAsync(15_000));
    expect(console.warn).toHaveBeenCalledWith('[AuthLayout] Auth gate timed out after 15000ms — forcing through');
    expect(screen.getByText('Checking authentication...')).toBeTruthy();
    const online = vi.spyOn(navigator, 'onLine', 'get').mockReturnValue(false);
    act(() => authStore.getState().setLoading(false));
    expect(screen.getByText('Waiting for an internet connection…')).toBeTruthy();
    online.mockRestore();
  });
});

describe('application shell', () => {
  it.each([
    ['/login', false],
    ['/auth/callback', false],
    // Opened without the state the sign-in page hands over, it leads back there.
    ['/verify-email', false],
    ['/forgot-password', false],
    ['/reset-password', false],
    ['/no-such-page', false],
  ])('signed out, %s shows the sidebar and top-bar controls: %s', async (path, framed) => {
    authStore.setState({ user: null, isAuthenticated: false, isLoading: false, error: null });
    render(<RouterProvider router={createMemoryRouter(routes, { initialEntries: [path] })} />);
    await screen.findByText(/Sign in to access|Hang tight|Enter your email|Verifying reset link|not found/i);
    expect(screen.queryByRole('button', { name: 'New Chat' }) !== null).toBe(framed);
    expect(screen.queryByRole('button', { name: 'Settings' }) !== null).toBe(framed);
    expect(screen.getByTestId('top-bar')).toBeTruthy();
  });

  it('each page names the window, a move to another page focuses its heading, and a skip link leads to the page', async () => {
    authStore.setState({ user: { id: 'u', email: 'e', name: 'n' }, isAuthenticated: true, isLoading: false, error: null });
    localStorage.setItem('kestrin-auth-token', unsignedToken({ sub: 'u', email: 'e@x.io' }));
    localStorage.setItem('kestrin-auth-expiry', String(Date.now() + 600_000));
    const router = createMemoryRouter(routes, { initialEntries: ['/'] });
    render(
      <ThemeProvider defaultTheme="light">
        <RouterProvider router={router} />
      </ThemeProvider>,
    );
    await screen.findByRole('heading', { name: 'Canvas' });
    expect(document.title).toBe('Canvas');
    const skip = screen.getByRole('link', { name: 'Skip to main content' });
    expect(document.querySelector('a, button')).toBe(skip);
    await act(() => router.navigate('/settings'));
    const heading = await screen.findByRole('heading', { level: 1, name: 'Settings' });
    await vi.waitFor(() => expect(document.activeElement).toBe(heading));
    expect(document.title).toBe('Settings');
    await act(() => router.navigate('/nowhere'));
    await vi.waitFor(() => expect(document.title).toBe('Page not found'));
    // Signed in, a page of the frame keeps its controls.
    expect(screen.getByRole('button', { name: 'New Chat' })).toBeTruthy();
  });

  it('New Chat forgets the shown conversation, goes to the canvas and tells it', async () => {
    authStore.setState({ user: { id: 'u', email: 'e', name: 'n' }, isAuthenticated: true, isLoading: false, error: null });
    localStorage.setItem('kestrin-auth-token', unsignedToken({ sub: 'u', email: 'e@x.io' }));
    localStorage.setItem('kestrin-auth-expiry', String(Date.now() + 600_000));
    sessionStorage.setItem('canvas:currentSessionId', 'conv-1');
    const router = createMemoryRouter(routes, { initialEntries: ['/settings'] });
    render(
      <ThemeProvider defaultTheme="light">
        <RouterProvider router={router} />
      </ThemeProvider>,
    );
    const heard = vi.fn();
    window.addEventListener('canvas:new-chat', heard);
    (await screen.findByRole('button', { name: 'New Chat' })).click();
    window.removeEventListener('canvas:new-chat', heard);
    await screen.findByRole('heading', { name: 'Canvas' });
    expect(heard).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem('canvas:currentSessionId')).toBeNull();
    expect(router.state.location.pathname).toBe('/');
  });
});
