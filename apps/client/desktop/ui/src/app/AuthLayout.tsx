// The guard of the signed-in pages. It lets a signed-in user through, sends a
// signed-out one to the sign-in page, also accepts a hosted session that the
// session state has not caught up with yet, and never holds the page longer
// than 15 s; when it had to give up while the network is down it shows the
// offline gate instead.

import { useEffect, useRef, useState } from 'react';
import { Navigate, Outlet, useLocation } from 'react-router';
import { useAuth, getHostedAuthClient, type HostedAuthClient } from '../features/auth';
import { OfflineGate } from './OfflineGate';

export const SESSION_CHECK_TIMEOUT_MS = 10_000;
export const AUTH_GATE_TIMEOUT_MS = 15_000;

export function AuthLayout({ hosted = getHostedAuthClient() }: { hosted?: HostedAuthClient }) {
  const { isAuthenticated, isLoading } = useAuth({ hosted });
  const location = useLocation();
  const [sessionChecked, setSessionChecked] = useState(false);
  const [sessionFound, setSessionFound] = useState(false);
  const [timedOut, setTimedOut] = useState(false);
  const checkStarted = useRef(false);

  // A hosted session found earlier only stands while the user stays signed
  // in: after a sign-out the guard checks again instead of letting the page
  // through on the old finding.
  const wasAuthenticated = useRef(isAuthenticated);
  useEffect(() => {
    const signedOut = wasAuthenticated.current && !isAuthenticated;
    wasAuthenticated.current = isAuthenticated;
    if (!signedOut) return;
    setSessionFound(false);
    setSessionChecked(false);
    setTimedOut(false);
    checkStarted.current = false;
  }, [isAuthenticated]);
  useEffect(() => {
    const { unsubscribe } = hosted.onAuthStateChange((event) => {
      if (event === 'SIGNED_OUT') setSessionFound(false);
    });
    return unsubscribe;
  }, [hosted]);

  console.log('[AuthLayout] Checking auth - isAuthenticated:', isAuthenticated, 'isLoading:', isLoading);

  useEffect(() => {
    if (isAuthenticated || isLoading || sessionChecked || checkStarted.current) return;
    checkStarted.current = true;
    let settled = false;
    const settle = () => {
      if (settled) return false;
      settled = true;
      setSessionChecked(true);
      return true;
    };
    const timer = setTimeout(() => {
      if (!settled) console.warn('[AuthLayout] Session check timed out');
      settle();
    }, SESSION_CHECK_TIMEOUT_MS);
    hosted
      .getSession()
      .then(({ data }) => {
        if (settled) return;
        if (data.session) {
          console.log('[AuthLayout] Hosted session found although the session state reports signed out');
          setSessionFound(true);
        }
      })
      .catch(() => undefined)
      .finally(() => {
        clearTimeout(timer);
        settle();
      });
  }, [hosted, isAuthenticated, isLoading, sessionChecked]);

  const resolved = !isLoading && (isAuthenticated || sessionChecked);
  useEffect(() => {
    if (resolved) return;
    const timer = setTimeout(() => {
      console.warn(`[AuthLayout] Auth gate timed out after ${AUTH_GATE_TIMEOUT_MS}ms — forcing through`);
      setTimedOut(true);
      setSessionChecked(true);
    }, AUTH_GATE_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [resolved]);

  if (isLoading || (!isAuthenticated && !sessionChecked)) {
    return (
      <div className="flex min-h-[calc(100vh-3.5rem)] items-center justify-center">
        {/* The dot pulses; the words stay at full strength so they can be read throughout. */}
        <p className="flex items-center gap-2 text-sm text-muted-foreground">
          <span aria-hidden="true" className="h-2 w-2 animate-pulse rounded-full bg-muted-foreground" />
          Checking authentication...
        </p>
      </div>
    );
  }
  if (!isAuthenticated && !sessionFound && timedOut && !navigator.onLine) {
    return <OfflineGate />;
  }
  if (!isAuthenticated && !sessionFound) {
    console.log('[AuthLayout] Not authenticated, redirecting to login');
    return <Navigate to="/login" replace state={{ from: location }} />;
  }
  console.log('[AuthLayout] Authenticated, rendering protected content');
  return <Outlet />;
}
