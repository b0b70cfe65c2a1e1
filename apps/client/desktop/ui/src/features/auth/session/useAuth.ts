// The session hook. Each view that uses it follows the hosted-auth client
// with its own subscription and drives the shared session state.

import { useCallback, useEffect } from 'react';
import { useStore } from 'zustand';
import { claimText, localPart, metadataText, readTokenClaims } from '../../../lib/jwt';
import { identifyUser, resetAnalyticsIdentity } from '../../../services/analytics/telemetry';
import { AUTH_EXPIRY_KEY, AUTH_TOKEN_KEY, REFRESH_TOKEN_KEY, getAuthService, type AuthService, type AuthState } from './authService';
import { authStore, type User } from './authStore';
import { getHostedAuthClient, type HostedAuthClient, type HostedSession } from './hostedAuthClient';
import { loadLoginPage } from '../pageLoaders';

export const CODE_EXCHANGE_WAIT_MS = 20_000;
export const SYNCED_CHAT_IDS_KEY = 'kestrin-synced-backend-chat-ids';
export const USER_LOGOUT_EVENT = 'user:logout';

/** Starts the import of the user's cloud conversations; set by the import module when it is present. */
export type ChatImportStarter = (userId: string, identity: { fromToken: boolean }) => Promise<void>;
let chatImport: ChatImportStarter | null = null;
export function setChatImportStarter(starter: ChatImportStarter | null): void {
  chatImport = starter;
}

function startChatImport(userId: string, fromToken: boolean) {
  if (!chatImport) return;
  chatImport(userId, { fromToken }).catch((error) => {
    console.warn('Chat sync failed (non-blocking):', error instanceof Error ? error.message : String(error));
  });
}

/** The signed-in pair a token-based auth state stands for. */
export function deriveFromAuthState(state: AuthState, currentUser: User | null): [boolean, User | null] {
  if (!state.isAuthenticated || !state.token) return [false, null];
  if (currentUser) return [true, currentUser];
  const claims = readTokenClaims(state.token);
  const email = claimText(claims, 'email') ?? claimText(claims, 'sub') ?? '';
  if (email !== '') {
    return [
      true,
      {
        id: claimText(claims, 'sub') ?? email,
        email,
        name: metadataText(claims, 'display_name') ?? localPart(email),
      },
    ];
  }
  return [true, currentUser];
}

function hostedUser(session: HostedSession): User {
  const email = session.user.email ?? '';
  const meta = session.user.user_metadata ?? {};
  const fullName = typeof meta.full_name === 'string' && meta.full_name !== '' ? meta.full_name : undefined;
  const name = typeof meta.name === 'string' && meta.name !== '' ? meta.name : undefined;
  return { id: session.user.id, email, name: fullName ?? name ?? (email ? localPart(email) : '') };
}

export interface UseAuthDeps {
  service?: AuthService;
  hosted?: HostedAuthClient;
}

export function useAuth(deps: UseAuthDeps = {}) {
  const service = deps.service ?? getAuthService();
  const hosted = deps.hosted ?? getHostedAuthClient();
  const user = useStore(authStore, (s) => s.user);
  const isLoading = useStore(authStore, (s) => s.isLoading);
  const isAuthenticated = useStore(authStore, (s) => s.isAuthenticated);
  const error = useStore(authStore, (s) => s.error);

  useEffect(() => {
    const state = authStore.getState();
    if (!service.getToken()) {
      const [authenticated, derivedUser] = deriveFromAuthState(service.getAuthState(), state.user);
      if (authenticated !== state.isAuthenticated) state.setAuthenticated(authenticated, derivedUser);
    }
  }, [service]);

  useEffect(() => {
    let exchangeTimer: ReturnType<typeof setTimeout> | undefined;
    const { unsubscribe } = hosted.onAuthStateChange((event, session) => {
      const store = authStore.getState();
      if (session?.user) {
        if (exchangeTimer !== undefined) clearTimeout(exchangeTimer);
        exchangeTimer = undefined;
        const next = hostedUser(session);
        store.setLoading(false);
        store.setAuthenticated(true, next);
        identifyUser(next.id, { name: next.name, email: next.email });
        if (event === 'SIGNED_IN' || event === 'INITIAL_SESSION') startChatImport(next.id, true);
        return;
      }
      if (event === 'INITIAL_SESSION') {
        const { pathname, search } = window.location;
        if (pathname === '/auth/callback' && search.includes('code=')) {
          // A code exchange is under way; give it time before settling.
          exchangeTimer = setTimeout(() => authStore.getState().setLoading(false), CODE_EXCHANGE_WAIT_MS);
        } else {
          store.setLoading(false);
        }
        return;
      }
      if (event === 'SIGNED_OUT') {
        service.storage.removeItem(AUTH_TOKEN_KEY);
        service.storage.removeItem(AUTH_EXPIRY_KEY);
        service.storage.removeItem(REFRESH_TOKEN_KEY);
        service.clearHostedTokenCache();
        store.setAuthenticated(false, null);
        return;
      }
      console.log('[useAuth] Auth event without a session:', event);
    });
    return () => {
      unsubscribe();
      if (exchangeTimer !== undefined) clearTimeout(exchangeTimer);
    };
  }, [hosted, service]);

  const login = useCallback(
    async (email: string, password: string) => {
      const store = authStore.getState();
      store.setLoading(true);
      authStore.setState({ error: null });
      try {
        await service.signIn({ email, password });
        const signedIn: User = { id: email, email, name: localPart(email) };
        store.setAuthenticated(true, signedIn);
        const subject = claimText(readTokenClaims(service.getToken()), 'sub');
        const identity = subject ?? email;
        identifyUser(identity, { name: signedIn.name, email });
        startChatImport(identity, subject !== undefined);
      } catch (failure) {
        const message = failure instanceof Error && failure.message ? failure.message : 'An unexpected error occurred during login';
        console.error('[useAuth] Login failed:', message);
        store.setAuthenticated(false, null);
        authStore.setState({ error: message });
        throw failure;
      } finally {
        authStore.getState().setLoading(false);
      }
    },
    [service],
  );

  const logout = useCallback(async () => {
    // Signing out ends with a reload of the sign-in page, and the signed-out
    // state sends the page there at once: its code is loaded first, so that
    // no chunk load is still under way when the reload cuts it off (the
    // route's error handler would report a failed module import).
    await loadLoginPage().catch(() => undefined);
    authStore.getState().reset();
    resetAnalyticsIdentity();
    service.storage.removeItem(SYNCED_CHAT_IDS_KEY);
    window.dispatchEvent(new CustomEvent(USER_LOGOUT_EVENT, { detail: {} }));
    try {
      await hosted.signOut();
    } catch (failure) {
      console.warn('[useAuth] Hosted sign-out failed:', failure instanceof Error ? failure.message : String(failure));
    }
    // The web view's browsing data is not wiped here: the tokens go below and
    // the hosted session is ended at the service, while a wipe would also
    // take the interface's own settings and pending sign-in links with it.
    service.logout();
  }, [hosted, service]);

  const refreshToken = useCallback(async () => {
    const ok = await service.refreshToken();
    const store = authStore.getState();
    if (ok) {
      const [authenticated, derivedUser] = deriveFromAuthState(service.getAuthState(), store.user);
      store.setAuthenticated(authenticated, derivedUser);
    } else {
      store.setAuthenticated(false, null);
    }
    return ok;
  }, [service]);

  const isTokenExpired = useCallback(() => service.isTokenExpired(), [service]);
  const clearError = useCallback(() => authStore.setState({ error: null }), []);

  return { user, isLoading, isAuthenticated, error, login, logout, isTokenExpired, refreshToken, clearError };
}
