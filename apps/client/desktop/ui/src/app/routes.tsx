// The route table of the main window. Pages other than the canvas load on
// demand, each in its own chunk.

import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from 'react';
import type { RouteObject } from 'react-router';
import CanvasPage from '../pages/CanvasPage';
import { AppShell } from './AppShell';
import { AuthLayout } from './AuthLayout';
import { ChatLayout } from './ChatLayout';
import { NotFoundPage } from './NotFoundPage';

const LoginPage = lazy(() => import('../pages/LoginPage'));
const AuthCallbackPage = lazy(() => import('../pages/AuthCallbackPage'));
const VerifyEmailPage = lazy(() => import('../pages/VerifyEmailPage'));
const ForgotPasswordPage = lazy(() => import('../pages/ForgotPasswordPage'));
const ResetPasswordPage = lazy(() => import('../pages/ResetPasswordPage'));
const AccountPage = lazy(() => import('../pages/AccountPage'));
const RulesetsPage = lazy(() => import('../pages/RulesetsPage'));
const SettingsPage = lazy(() => import('../pages/SettingsPage'));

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
