// Releases the native program's start-up gate: "user_authenticated" goes out
// 3 s after load when the page starts signed in, and on every change from
// signed out to signed in; "user_signed_out" goes out on every change from
// signed in to signed out, so that capture stops until the next sign-in. A
// page that starts signed out is settled after 10 s at the latest, even if
// no session report ever arrives.

import { emit, isDesktop } from '../../../bridge/native';
import type { SessionState } from './authStore';
import type { StoreApi } from 'zustand';

export const USER_AUTHENTICATED_EVENT = 'user_authenticated';
export const USER_SIGNED_OUT_EVENT = 'user_signed_out';
export const AUTHENTICATED_EMIT_DELAY_MS = 3000;
export const LOADING_SAFETY_TIMEOUT_MS = 10_000;

export interface SessionEventOptions {
  emitFn?: (event: string, payload: unknown) => Promise<void>;
}

function announce(emitFn: (event: string, payload: unknown) => Promise<void>, event = USER_AUTHENTICATED_EVENT) {
  try {
    emitFn(event, {}).catch(() => undefined);
  } catch {
    /* the gate may be released later; nothing to do here */
  }
}

/** Starts the session's timers and its change watch; returns a function that stops them. */
export function startSessionEvents(store: StoreApi<SessionState>, options: SessionEventOptions = {}): () => void {
  const emitFn = options.emitFn ?? ((event: string, payload: unknown) => (isDesktop() ? emit(event, payload) : Promise.resolve()));
  const initial = store.getState();
  console.log('[useAuth] Initial auth state:', initial.isAuthenticated ? `authenticated as ${initial.user?.email ?? ''}` : 'not authenticated');
  let timer: ReturnType<typeof setTimeout>;
  if (initial.isAuthenticated) {
    timer = setTimeout(() => announce(emitFn), AUTHENTICATED_EMIT_DELAY_MS);
  } else {
    timer = setTimeout(() => {
      if (store.getState().isLoading) {
        console.warn('[useAuth] Safety timeout: isLoading still true after 10s — forcing to false');
        store.getState().setLoading(false);
      }
    }, LOADING_SAFETY_TIMEOUT_MS);
  }
  const unsubscribe = store.subscribe((state, previous) => {
    if (state.isAuthenticated && !previous.isAuthenticated) announce(emitFn);
    else if (!state.isAuthenticated && previous.isAuthenticated) announce(emitFn, USER_SIGNED_OUT_EVENT);
  });
  return () => {
    clearTimeout(timer);
    unsubscribe();
  };
}
