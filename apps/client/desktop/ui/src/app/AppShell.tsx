// The root layout of every route: top bar, sidebar, the page, and the overlays.

import { useEffect, useRef } from 'react';
import { Outlet, useLocation, useNavigate } from 'react-router';
import { detectPlatform, isDesktop } from '../bridge/native';
import { startDeepLinks } from '../services/auth/deepLinks';
import { installExternalLinkHandler } from './externalLinks';
import { useNavigateEvent, usePageViewTracking } from './hooks';
import { Sidebar } from './Sidebar';
import { ToastArea } from './ToastArea';
import { TopBar } from './TopBar';
import { UpdateNotification } from './UpdateNotification';
import { FeatureHints, useFeatureHints } from '../walkthrough/FeatureHints';
import { HotkeyToast } from '../walkthrough/HotkeyToast';
import { useWalkthroughStatus } from '../walkthrough/status';
import { Walkthrough } from '../walkthrough/Walkthrough';

export function isSignInScreen(path: string): boolean {
  return path === '/login' || path === '/auth/callback';
}

export function AppShell() {
  const { pathname } = useLocation();
  const platform = detectPlatform();
  const signIn = isSignInScreen(pathname);

  usePageViewTracking(pathname);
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
      <TopBar platform={platform} showControls={!signIn} />
      {!signIn && <Sidebar platform={platform} />}
      <main className="w-full overflow-x-hidden">
        <Outlet />
      </main>
      <ToastArea />
      {isDesktop() && <UpdateNotification />}
      {hints.active && <FeatureHints visibleHints={hints.visibleHints} dismissAll={hints.dismissAll} />}
      {!signIn && <HotkeyToast walkthroughCompleted={walkthrough.isCompleted} />}
      {!walkthrough.isCompleted && <Walkthrough onComplete={walkthrough.markCompleted} />}
    </div>
  );
}
