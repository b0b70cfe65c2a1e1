import { lazy, Suspense, useState } from 'react';
import { useStore } from 'zustand';
import { Link, useNavigate } from 'react-router';
import type { Platform } from '../bridge/native';
import { CURRENT_SESSION_KEY, getChatAdapter, loadChatHistoryDrawer, useChatHistory } from '../features/chat';

// The drawer comes in its own chunk when it is first opened.
const ChatHistoryDrawer = lazy(loadChatHistoryDrawer);
import { authStore } from '../features/auth';
import { trackEvent } from '../services/analytics/telemetry';
import { BookIcon, HistoryIcon, PlusIcon } from '../ui/icons';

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

/** Opens a stored conversation on the canvas. */
export function selectChat(id: string) {
  try {
    window.sessionStorage.setItem(CURRENT_SESSION_KEY, id);
  } catch {
    /* storage refused; the event still loads it */
  }
  window.dispatchEvent(new CustomEvent('canvas:load-session', { detail: { sessionId: id } }));
}

export function Sidebar({ platform }: { platform: Platform }) {
  const newChat = useNewChat();
  // The public pages (e-mail check, password recovery) show the sidebar too,
  // but nobody is signed in there: no conversation of anybody is listed.
  const signedIn = useStore(authStore, (state) => state.isAuthenticated);
  const history = useChatHistory(getChatAdapter, signedIn);
  const [historyOpen, setHistoryOpen] = useState(false);
  const toggleHistory = () => {
    if (historyOpen) trackEvent('Chat History Closed');
    else trackEvent('Chat History Opened', { item_count: history.sessions.length });
    setHistoryOpen(!historyOpen);
  };
  const closeHistory = () => {
    if (historyOpen) trackEvent('Chat History Closed');
    setHistoryOpen(false);
  };
  return (
    <>
      {/* Narrower than the page's column needs, the sidebar shows its icons only and the page keeps clear of it. */}
      <nav aria-label="Sidebar" className={`fixed left-0 z-30 flex flex-col items-stretch gap-1 px-2 py-3 ${platform === 'windows' ? 'top-[3.75rem]' : 'top-14'}`}>
        <Link
          to="/rulesets"
          onClick={() => trackEvent('Sidebar Rulesets Clicked')}
          title="Rulesets"
          className="flex h-9 items-center gap-2 rounded-md px-3 text-sm text-muted-foreground hover:bg-accent hover:text-foreground max-[1180px]:w-9 max-[1180px]:justify-center max-[1180px]:px-0"
        >
          <BookIcon />
          <span className="max-[1180px]:sr-only">Rulesets</span>
        </Link>
        {signedIn && (
          <button
            type="button"
            aria-label="Toggle chat history"
            aria-expanded={historyOpen}
            onClick={toggleHistory}
            title="History"
            className="flex h-9 items-center gap-2 rounded-md px-3 text-sm text-muted-foreground hover:bg-accent hover:text-foreground max-[1180px]:w-9 max-[1180px]:justify-center max-[1180px]:px-0"
          >
            <HistoryIcon />
            <span className="max-[1180px]:sr-only">History</span>
          </button>
        )}
        <button
          type="button"
          data-hint="new-chat"
          onClick={newChat}
          title="New Chat"
          className="mt-1 flex h-9 items-center gap-2 rounded-md bg-primary px-3 text-sm font-medium text-primary-foreground hover:opacity-90 max-[1180px]:w-9 max-[1180px]:justify-center max-[1180px]:px-0"
        >
          <PlusIcon />
          <span className="max-[1180px]:sr-only">New Chat</span>
        </button>
      </nav>
      {historyOpen && signedIn && (
        <Suspense fallback={null}>
          <ChatHistoryDrawer
            open={historyOpen && signedIn}
            onClose={closeHistory}
            sessions={history.sessions}
            isLoading={history.isLoading}
            onSelect={selectChat}
            onDelete={(id) => void history.deleteSession(id)}
            onRename={(id, title) => void history.renameSession(id, title)}
            onNewChat={newChat}
            top={platform === 'windows' ? '3.75rem' : '3.5rem'}
          />
        </Suspense>
      )}
    </>
  );
}
