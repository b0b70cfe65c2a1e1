// The sign-in pages load on demand, each in a chunk of its own.

export const loadLoginPage = () => import('./LoginPage');
export const loadAuthCallbackPage = () => import('./AuthCallbackPage');
export const loadVerifyEmailPage = () => import('./VerifyEmailPage');
export const loadForgotPasswordPage = () => import('./ForgotPasswordPage');
export const loadResetPasswordPage = () => import('./ResetPasswordPage');
