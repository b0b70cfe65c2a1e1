import { Link, useNavigate } from 'react-router';
import type { Platform } from '../bridge/native';
import { trackEvent } from '../services/analytics/telemetry';
import { BookIcon, PlusIcon } from './icons';

export const CURRENT_SESSION_KEY = 'canvas:currentSessionId';

/** Starts a new chat: forget the shown conversation, go to the canvas and tell it. */
export function useNewChat() {
  const navigate = useNavigate();
  return () => {
    trackEvent('Sidebar New Chat Clicked');
    try {
      window.sessionStorage.removeItem(CURRENT_SESSION_KEY);
    } catch {
      /* storage refused; the canvas still starts afresh */
    }
    navigate('/');
    window.dispatchEvent(new CustomEvent('canvas:new-chat', { detail: {} }));
  };
}

export function Sidebar({ platform }: { platform: Platform }) {
  const newChat = useNewChat();
  return (
    <nav
      aria-label="Sidebar"
      className={`fixed left-0 z-30 flex flex-col items-stretch gap-1 px-2 py-3 ${platform === 'windows' ? 'top-[3.75rem]' : 'top-14'}`}
    >
      <Link
        to="/rulesets"
        onClick={() => trackEvent('Sidebar Rulesets Clicked')}
        className="flex h-9 items-center gap-2 rounded-md px-3 text-sm text-muted-foreground hover:bg-accent hover:text-foreground"
      >
        <BookIcon />
        <span>Rulesets</span>
      </Link>
      <button
        type="button"
        data-hint="new-chat"
        onClick={newChat}
        className="mt-1 flex h-9 items-center gap-2 rounded-md bg-primary px-3 text-sm font-medium text-primary-foreground hover:opacity-90"
      >
        <PlusIcon />
        <span>New Chat</span>
      </button>
    </nav>
  );
}
