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

  return (
    <div className="min-h-screen bg-background text-foreground">
      <TopBar platform={platform} showControls={!signIn} />
      {!signIn && <Sidebar platform={platform} />}
      <main className="w-full overflow-x-hidden">
        <Outlet />
      </main>
      <ToastArea />
      {isDesktop() && <UpdateNotification />}
    </div>
  );
}
