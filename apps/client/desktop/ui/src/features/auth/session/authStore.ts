// The session state shared by every view. Its first value is read from the
// stored e-mail session when the page loads, before any view renders.

import { create } from 'zustand';
import { claimText, localPart, metadataText, readTokenClaims } from '../../../lib/jwt';
import { sessionStorageAdapter, type KeyValueStorage } from '../../../lib/storage';
import { AUTH_EXPIRY_KEY, AUTH_TOKEN_KEY } from './authService';

export interface User {
  id: string;
  email: string;
  name: string;
}

export interface SessionValues {
  user: User | null;
  isLoading: boolean;
  isAuthenticated: boolean;
  error: string | null;
}

export interface SessionState extends SessionValues {
  setLoading(loading: boolean): void;
  setAuthenticated(authenticated: boolean, user?: User | null): void;
  setError(error: string | null): void;
  reset(): void;
}

/** The session as the stored e-mail tokens describe it at load. */
export function computeInitialSession(storage: KeyValueStorage = sessionStorageAdapter, now: number = Date.now()): SessionValues {
  const signedOut: SessionValues = { user: null, isAuthenticated: false, isLoading: true, error: null };
  const token = storage.getItem(AUTH_TOKEN_KEY);
  const expiryText = storage.getItem(AUTH_EXPIRY_KEY);
  if (!token || expiryText === null || !/^-?\d+$/.test(expiryText.trim())) return signedOut;
  if (now >= Number(expiryText.trim())) return signedOut;
  const claims = readTokenClaims(token);
  if (!claims) return signedOut;
  const email = claimText(claims, 'email') ?? claimText(claims, 'sub') ?? '';
  const user: User = {
    id: claimText(claims, 'sub') ?? email,
    email,
    name: metadataText(claims, 'full_name') ?? metadataText(claims, 'display_name') ?? localPart(email),
  };
  return { user, isAuthenticated: true, isLoading: false, error: null };
}

export function createAuthStore(initial: SessionValues) {
  return create<SessionState>()((set) => ({
    ...initial,
    setLoading: (loading) => set({ isLoading: loading }),
    setAuthenticated: (authenticated, user = null) => set({ isAuthenticated: authenticated, user: user ?? null, error: null }),
    setError: (error) => set({ error, isLoading: false }),
    reset: () => set({ user: null, isLoading: false, isAuthenticated: false, error: null }),
  }));
}

export const authStore = createAuthStore(computeInitialSession());
export const useAuthStore = authStore;
