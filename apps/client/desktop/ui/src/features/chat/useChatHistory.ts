// The stored conversations of the history: loaded when the signed-in frame
// shows, refreshed on "chat:created"/"chat:updated" and after a delete or a
// rename, emptied on sign-out.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../bridge/native';
import { getChatAdapter, type ChatAdapter, type ChatSessionSummary } from './persistence/chatAdapter';

/**
 * The stored conversations, refreshed on "chat:created"/"chat:updated" and
 * after a delete. Only a signed-in user's pages read them: while `enabled` is
 * false (the public pages) the list is empty and nothing is read.
 */
export function useChatHistory(adapter: () => ChatAdapter = getChatAdapter, enabled = true) {
  const [sessions, setSessions] = useState<ChatSessionSummary[]>([]);
  const [isLoading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const generation = useRef(0);
  const adapterRef = useRef(adapter);
  adapterRef.current = adapter;

  const reload = useCallback(async () => {
    const mine = ++generation.current;
    try {
      const list = await adapterRef.current().list();
      if (mine === generation.current) {
        setSessions(list);
        setError(null);
      }
    } catch (e) {
      // The last list stays; the drawer shows no error.
      if (mine === generation.current) setError(errorText(e));
    } finally {
      if (mine === generation.current) setLoading(false);
    }
  }, []);

  const deleteSession = useCallback(
    async (id: string) => {
      try {
        await adapterRef.current().delete(id);
      } catch (e) {
        console.error('[AppShell] Failed to delete chat:', errorText(e));
        return;
      }
      await reload();
    },
    [reload],
  );

  useEffect(() => {
    if (!enabled) {
      generation.current++;
      setSessions([]);
      return undefined;
    }
    setLoading(true);
    void reload();
    const refresh = () => void reload();
    const loggedOut = () => {
      generation.current++;
      setSessions([]);
    };
    window.addEventListener('chat:created', refresh);
    window.addEventListener('chat:updated', refresh);
    window.addEventListener('user:logout', loggedOut);
    return () => {
      window.removeEventListener('chat:created', refresh);
      window.removeEventListener('chat:updated', refresh);
      window.removeEventListener('user:logout', loggedOut);
    };
  }, [reload, enabled]);

  /** Stores a new title (the store's title command), then reads the list again. */
  const renameSession = useCallback(async (id: string, title: string) => {
    try {
      await adapterRef.current().updateTitle(id, title);
    } catch (e) {
      console.error('[AppShell] Failed to rename chat:', errorText(e));
      return;
    }
    window.dispatchEvent(new CustomEvent('chat:updated', { detail: { sessionId: id } }));
  }, []);

  return { sessions, isLoading, error, deleteSession, renameSession, reload };
}
