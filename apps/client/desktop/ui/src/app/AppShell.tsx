// The root layout of every route: top bar, sidebar, the page, and the overlays.

import { useEffect, useRef } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { detectPlatform, isDesktop } from '../bridge/native';
import { authStore, startDeepLinks } from '../features/auth';
import { useStore } from 'zustand';
import { installExternalLinkHandler } from './externalLinks';
import { useNavigateEvent, usePageViewTracking, useRouteAnnouncement } from './hooks';
import { Sidebar } from './Sidebar';
import { ToastArea } from './ToastArea';
import { TopBar } from './TopBar';
import { UpdateNotification } from '../features/update';
import { FeatureHints, useFeatureHints, HotkeyToast, useWalkthroughStatus, Walkthrough } from '../features/walkthrough';
import { ToastProvider, ToastViewport } from '../ui/Toast';

export function isSignInScreen(path: string): boolean {
  return path === '/login' || path === '/auth/callback';
}

/** Pages of the way in (signing in, e-mail check, password recovery): they carry none of the signed-in controls. */
const PUBLIC_PAGES = new Set(['/login', '/auth/callback', '/verify-email', '/forgot-password', '/reset-password']);

export function AppShell() {
  const { pathname } = useLocation();
  const platform = detectPlatform();
  const signIn = isSignInScreen(pathname);
  // New Chat, Rulesets, the model list and Settings belong to a signed-in user's pages only.
  const signedIn = useStore(authStore, (state) => state.isAuthenticated);
  const framed = signedIn && !PUBLIC_PAGES.has(pathname);

  usePageViewTracking(pathname);
  useRouteAnnouncement(pathname);
  useNavigateEvent();
  useEffect(() => installExternalLinkHandler(), []);
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  useEffect(() => startDeepLinks({ navigate: (path, options) => void navigateRef.current(path, options) }), []);
  const walkthrough = useWalkthroughStatus();
  const hints = useFeatureHints(walkthrough.isCompleted);
  const { active: hintsActive, dismissAll: dismissHints } = hints;
  useEffect(() => {
    if (hintsActive && pathname !== '/') dismissHints();
  }, [hintsActive, pathname, dismissHints]);

  return (
    <div className="min-h-screen bg-background text-foreground">
      {/* The first Tab stop: straight to the page, past the bar and the sidebar. */}
      <a
        href="#main"
        onClick={(event) => {
          event.preventDefault();
          const main = document.getElementById('main');
          (main?.querySelector<HTMLElement>('h1[tabindex]') ?? main)?.focus();
        }}
        className="sr-only z-[100] rounded-md bg-background px-3 py-2 text-sm font-medium text-foreground shadow focus:not-sr-only focus:fixed focus:left-2 focus:top-2"
      >
        Skip to main content
      </a>
      <TopBar platform={platform} showControls={!signIn} signedInControls={framed} />
      {framed && <Sidebar platform={platform} />}
      {/* Focusable by script only: where the focus goes when what held it is gone. */}
      <main id="main" tabIndex={-1} className={`w-full overflow-x-hidden ${framed ? 'max-[1180px]:pl-14' : ''}`}>
        <Outlet />
      </main>
      {/* The page's passing messages share one column at the top right, under
          the bar: the update card and the toasts stack there and never cover
          each other, the prompt input or the sidebar. The shortcut toast, in the
          same list, places itself centred above the prompt input. */}
      <ToastProvider>
        <div data-testid="floating-stack" className="pointer-events-none fixed right-4 top-16 z-50 flex max-w-[calc(100vw-2rem)] flex-col items-end gap-2">
          {isDesktop() && <UpdateNotification />}
          <ToastViewport />
        </div>
        {!signIn && <HotkeyToast walkthroughCompleted={walkthrough.isCompleted} />}
        <ToastArea />
      </ToastProvider>
      {hints.active && <FeatureHints visibleHints={hints.visibleHints} dismissAll={hints.dismissAll} />}
      {!walkthrough.isCompleted && <Walkthrough onComplete={walkthrough.markCompleted} />}
    </div>
  );
}
