// The public interface of sign-in pages, the session and sign-in links.
// The rest of the interface reaches this feature only through here.

export { AUTH_EXPIRY_KEY, AUTH_TOKEN_KEY, AuthService, REFRESH_TOKEN_KEY, getAuthService } from './session/authService';
export { authStore } from './session/authStore';
export type { User } from './session/authStore';
export { startDeepLinks } from './session/deepLinks';
export { getHostedAuthClient } from './session/hostedAuthClient';
export type { HostedAuthClient, HostedSession } from './session/hostedAuthClient';
export { startSessionEvents } from './session/sessionEvents';
export { SYNCED_CHAT_IDS_KEY, setChatImportStarter, useAuth } from './session/useAuth';

export { loadAuthCallbackPage, loadForgotPasswordPage, loadLoginPage, loadResetPasswordPage, loadVerifyEmailPage } from './pageLoaders';
