// The route table of the main window. Pages other than the canvas load on
// demand, each in its own chunk.

import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from 'react';
import type { RouteObject } from 'react-router';
import { CanvasPage } from '../features/chat';
import { loadAccountPage } from '../features/account';
import { loadLoginPage, loadAuthCallbackPage, loadVerifyEmailPage, loadForgotPasswordPage, loadResetPasswordPage } from '../features/auth';
import { loadRulesetsPage } from '../features/rulesets';
import { loadSettingsPage } from '../features/settings';
import { AppShell } from './AppShell';
import { AuthLayout } from './AuthLayout';
import { ChatLayout } from './ChatLayout';
import { NotFoundPage } from './NotFoundPage';

const LoginPage = lazy(loadLoginPage);
const AuthCallbackPage = lazy(loadAuthCallbackPage);
const VerifyEmailPage = lazy(loadVerifyEmailPage);
const ForgotPasswordPage = lazy(loadForgotPasswordPage);
const ResetPasswordPage = lazy(loadResetPasswordPage);
const AccountPage = lazy(loadAccountPage);
const RulesetsPage = lazy(loadRulesetsPage);
const SettingsPage = lazy(loadSettingsPage);

function Loading() {
  return <div className="flex min-h-[calc(100vh-3.5rem)] items-center justify-center text-sm text-muted-foreground">Loading...</div>;
}

function onDemand(Page: LazyExoticComponent<ComponentType>) {
  return (
    <Suspense fallback={<Loading />}>
      <Page />
    </Suspense>
  );
}

export const routes: RouteObject[] = [
  {
    element: <AppShell />,
    children: [
      { path: '/login', element: onDemand(LoginPage) },
      { path: '/auth/callback', element: onDemand(AuthCallbackPage) },
      { path: '/verify-email', element: onDemand(VerifyEmailPage) },
      { path: '/forgot-password', element: onDemand(ForgotPasswordPage) },
      { path: '/reset-password', element: onDemand(ResetPasswordPage) },
      {
        element: <AuthLayout />,
        children: [
          {
            element: <ChatLayout />,
            children: [
              { path: '/', element: <CanvasPage /> },
              { path: '/account', element: onDemand(AccountPage) },
              { path: '/rulesets', element: onDemand(RulesetsPage) },
              { path: '/settings', element: onDemand(SettingsPage) },
            ],
          },
        ],
      },
      { path: '*', element: <NotFoundPage /> },
    ],
  },
];
