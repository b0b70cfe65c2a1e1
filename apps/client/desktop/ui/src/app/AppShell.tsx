// The root layout of every route: top bar, sidebar, the page, and the overlays.

import { useEffect } from 'react';
import { Outlet, useLocation } from 'react-router';
import { detectPlatform } from '../bridge/native';
import { installExternalLinkHandler } from './externalLinks';
import { useNavigateEvent, usePageViewTracking } from './hooks';
import { Sidebar } from './Sidebar';
import { ToastArea } from './ToastArea';
import { TopBar } from './TopBar';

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

  return (
    <div className="min-h-screen bg-background text-foreground">
      <TopBar platform={platform} showControls={!signIn} />
      {!signIn && <Sidebar platform={platform} />}
      <main className="w-full overflow-x-hidden">
        <Outlet />
      </main>
      <ToastArea />
    </div>
  );
}
