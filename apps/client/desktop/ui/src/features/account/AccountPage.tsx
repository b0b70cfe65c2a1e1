// Who is signed in, and the account's actions.

import { useEffect, useRef, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { ArrowLeftIcon, ChevronRightIcon, HelpIcon, LogOutIcon, ShieldIcon, UserIcon } from '../../ui/icons';
import { openOutside } from '../../lib/openLink';
import { settings } from '../../config/settings';
import { trackEvent } from '../../services/analytics/telemetry';
import { initialOf } from './initials';
import { useAuth } from '../auth';

interface MenuEntry {
  icon: ReactNode;
  label: string;
  description?: string;
  action(): void;
  destructive?: boolean;
}

function MenuItem({ entry }: { entry: MenuEntry }) {
  return (
    <button
      type="button"
      onClick={entry.action}
      className={`flex w-full items-center gap-3 rounded-lg px-3 py-3 text-left hover:bg-accent ${entry.destructive ? 'text-destructive' : ''}`}
    >
      <span className={`flex h-9 w-9 shrink-0 items-center justify-center rounded-lg ${entry.destructive ? 'bg-destructive/10' : 'bg-muted'}`}>{entry.icon}</span>
      <span className="flex-1">
        <span className="block text-sm font-medium">{entry.label}</span>
        {entry.description && <span className="block text-xs text-muted-foreground">{entry.description}</span>}
      </span>
      <ChevronRightIcon className="text-muted-foreground" />
    </button>
  );
}

const SECURITY_SECTION = 'privacy';

export default function AccountPage() {
  const { user, logout } = useAuth();
  const navigate = useNavigate();
  const viewed = useRef(false);

  useEffect(() => {
    if (viewed.current) return;
    viewed.current = true;
    trackEvent('Account Page Viewed');
  }, []);

  const entries: MenuEntry[] = [
    {
      icon: <ShieldIcon />,
      label: 'Security',
      description: 'Password & two-factor authentication',
      action: () => {
        trackEvent('Security Clicked');
        // The program's security settings are the Privacy & Security section;
        // the plain settings button would open on Appearance.
        void navigate(`/settings?section=${SECURITY_SECTION}`);
      },
    },
    {
      icon: <HelpIcon />,
      label: 'Help & Support',
      description: 'FAQs and contact support',
      action: () => {
        trackEvent('Help Support Clicked');
        void openOutside(`mailto:${settings.supportEmail}`);
      },
    },
    {
      icon: <LogOutIcon />,
      label: 'Sign Out',
      destructive: true,
      action: () => {
        trackEvent('Sign Out Clicked');
        void logout();
      },
    },
  ];

  return (
    <div className="mx-auto w-full max-w-xl px-6 py-8">
      <header className="mb-8 flex items-center gap-3">
        <button
          type="button"
          aria-label="Go back"
          onClick={() => navigate(-1)}
          className="flex h-9 w-9 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground"
        >
          <ArrowLeftIcon />
        </button>
        <UserIcon className="h-5 w-5" />
        <h1 className="text-xl font-semibold">Account</h1>
      </header>
      <section aria-label="Profile" className="mb-6 flex items-center gap-4 rounded-xl border border-border p-4">
        <div data-testid="account-badge" className="flex h-14 w-14 items-center justify-center rounded-full bg-foreground text-xl font-semibold text-background">
          {initialOf(user)}
        </div>
        <div className="min-w-0">
          <p className="truncate font-medium">{user?.name || 'User'}</p>
          <p className="truncate text-sm text-muted-foreground">{user?.email}</p>
        </div>
      </section>
      <nav aria-label="Account actions" className="space-y-1 rounded-xl border border-border p-2">
        {entries.map((entry) => (
          <MenuItem key={entry.label} entry={entry} />
        ))}
      </nav>
    </div>
  );
}
