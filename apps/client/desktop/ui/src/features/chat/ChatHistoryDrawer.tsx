// The conversation list: a "History" button in the sidebar opens a drawer at
// the left edge with the stored conversations grouped by age, a search, the
// keyboard, and deletion of one or several conversations.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText } from '../../bridge/native';
import { Ellipsis, MessageSquare, X } from 'lucide-react';
import { trackEvent } from '../../services/analytics/telemetry';
import { getChatAdapter, type ChatAdapter, type ChatSessionSummary } from './persistence/chatAdapter';
import { ageText, filterItems, groupItems, highlightParts, historyItem, lensStyle, moveFocus, type HistoryItem } from './historyItems';
import { Dialog } from '../../ui/Dialog';
import { Menu } from '../../ui/Menu';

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

  return { sessions, isLoading, error, deleteSession, reload };
}

export interface ChatHistoryDrawerProps {
  open: boolean;
  onClose: () => void;
  sessions: ChatSessionSummary[];
  isLoading: boolean;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
  onDeleteMultiple?: (ids: string[]) => void;
  onRename: (id: string) => void;
  onNewChat: () => void;
  /** Distance of the drawer below the window top (the title bar's height). */
  top?: string;
  now?: () => number;
}

function Highlighted({ text, search }: { text: string; search: string }) {
  return (
    <>
      {highlightParts(text, search).map((part, i) =>
        part.match ? (
          <mark key={i} className="rounded bg-primary/20 font-bold text-foreground">
            {part.text}
          </mark>
        ) : (
          <Fragment key={i}>{part.text}</Fragment>
        ),
      )}
    </>
  );
}

export function ChatHistoryDrawer({
  open,
  onClose,
  sessions,
  isLoading,
  onSelect,
  onDelete,
  onDeleteMultiple,
  onRename,
  onNewChat,
  top = '3.5rem',
  now = Date.now,
}: ChatHistoryDrawerProps) {
  const [search, setSearch] = useState('');
  const [selectionMode, setSelectionMode] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [focusIndex, setFocusIndex] = useState(-1);
  const [pointerY, setPointerY] = useState<number | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const itemRefs = useRef(new Map<string, HTMLElement>());
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const lastCount = useRef(0);
  const frame = useRef(0);

  const items = useMemo(() => sessions.map(historyItem), [sessions]);
  const visible = useMemo(() => filterItems(items, search), [items, search]);
  const groups = useMemo(() => groupItems(visible, now()), [visible, now]);
  const ordered = useMemo(() => groups.flatMap((group) => group.items.map((item) => ({ item, group: group.key }))), [groups]);
  lastCount.current = visible.length;

  // Closing drops the search, the menu, the selection and selection mode.
  useEffect(() => {
    if (open) {
      listRef.current?.scrollTo?.({ top: 0 });
      const rect = listRef.current?.getBoundingClientRect();
      setPointerY(rect ? rect.top + 60 : null);
      return undefined;
    }
    setSearch('');
    setSelected(new Set());
    setSelectionMode(false);
    setFocusIndex(-1);
    clearTimeout(searchTimer.current);
    return undefined;
  }, [open]);

  const openItem = useCallback(
    (item: HistoryItem, group: string) => {
      trackEvent('Chat History Item Selected', { chat_id: item.id, time_group: group });
      onSelect(item.id);
      onClose();
    },
    [onClose, onSelect],
  );

  useEffect(() => {
    if (!open) return undefined;
    // Escape belongs to the dialog (it closes the drawer and gives focus back).
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented) return;
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        setFocusIndex((index) => moveFocus(index, ordered.length, event.key === 'ArrowDown' ? 'down' : 'up'));
      } else if (event.key === 'Enter' && focusIndex >= 0 && focusIndex < ordered.length) {
        event.preventDefault();
        openItem(ordered[focusIndex].item, ordered[focusIndex].group);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, ordered, focusIndex, onClose, openItem]);

  useEffect(() => {
    if (focusIndex < 0 || focusIndex >= ordered.length) return;
    itemRefs.current.get(ordered[focusIndex].item.id)?.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
  }, [focusIndex, ordered]);

  const changeSearch = (text: string) => {
    const heldBefore = lastCount.current;
    setSearch(text);
    setFocusIndex(-1);
    clearTimeout(searchTimer.current);
    if (text.trim() !== '') {
      searchTimer.current = setTimeout(() => trackEvent('Chat History Searched', { query_length: text.trim().length, result_count: heldBefore }), 500);
    }
  };

  const toggleSelectionMode = () => {
    if (selectionMode) {
      trackEvent('Chat History Selection Mode Exited');
      setSelected(new Set());
    } else {
      trackEvent('Chat History Selection Mode Entered');
    }
    setSelectionMode(!selectionMode);
  };

  const bulkDelete = () => {
    if (selected.size === 0) return;
    const ids = [...selected];
    trackEvent('Chat History Bulk Delete', { deleted_count: ids.length });
    if (onDeleteMultiple) onDeleteMultiple(ids);
    else for (const id of ids) onDelete(id);
    setSelected(new Set());
    setSelectionMode(false);
  };

  const lensFor = (id: string) => {
    const element = itemRefs.current.get(id);
    if (!open || pointerY === null || !element) return undefined;
    const rect = element.getBoundingClientRect();
    const { scale, opacity } = lensStyle(pointerY - (rect.top + rect.height / 2));
    return { transform: `scale(${scale})`, opacity };
  };

  const followPointer = (y: number) => {
    cancelAnimationFrame(frame.current);
    frame.current = requestAnimationFrame(() => setPointerY(y));
  };

  if (!open) return null;
  return (
    <Dialog
      title="Chat history"
      onClose={onClose}
      overlayTestId="history-backdrop"
      overlayClassName="fixed inset-x-0 bottom-0 z-40 bg-black/20 backdrop-blur-sm"
      overlayStyle={{ top }}
      initialFocus={() => searchRef.current}
      className="fixed bottom-0 left-0 z-50 flex w-1/2 min-w-[20rem] max-w-[42rem] flex-col border-r border-border bg-background shadow-xl"
      contentProps={{ 'aria-label': 'Chat history', style: { top }, onMouseMove: (event) => followPointer(event.clientY) }}
    >
      <div className="flex items-center gap-2 border-b border-border p-3">
        <button type="button" aria-label="Close history" onClick={onClose} className="rounded-md p-2 hover:bg-accent">
          <X size={16} aria-hidden="true" />
        </button>
        <div className="relative flex-1">
          <input
            ref={searchRef}
            type="search"
            value={search}
            placeholder="Search conversations..."
            aria-label="Search conversations"
            onChange={(event) => changeSearch(event.target.value)}
            className="h-9 w-full rounded-md border border-border bg-background px-3 text-sm"
          />
          {search !== '' && (
            <button
              type="button"
              aria-label="Clear search"
              onClick={() => {
                setSearch('');
                clearTimeout(searchTimer.current);
                trackEvent('Chat History Search Cleared');
                searchRef.current?.focus();
              }}
              className="absolute right-2 top-1/2 -translate-y-1/2 text-muted-foreground"
            >
              <X size={14} aria-hidden="true" />
            </button>
          )}
        </div>
        {/* Named by what it shows; the pressed state says whether selection mode is on. */}
        <button type="button" aria-pressed={selectionMode} onClick={toggleSelectionMode} className="rounded-md p-2 text-sm hover:bg-accent">
          Select
        </button>
      </div>
      {selectionMode && selected.size > 0 && (
        <div className="flex items-center justify-between border-b border-border px-3 py-2 text-sm">
          <span>{selected.size} selected</span>
          <button type="button" onClick={bulkDelete} className="rounded-md px-2 py-1 text-destructive hover:bg-accent">
            Delete
          </button>
        </div>
      )}
      <div
        ref={listRef}
        className="flex-1 overflow-y-auto p-2 [scrollbar-width:none] [mask-image:linear-gradient(to_bottom,transparent,black_1rem,black_calc(100%-1rem),transparent)]"
      >
        {isLoading && sessions.length === 0 ? (
          Array.from({ length: 8 }, (_, i) => <div key={i} data-testid="history-placeholder" className="my-2 h-12 animate-pulse rounded-md bg-muted" />)
        ) : visible.length === 0 ? (
          <div className="flex flex-col items-center gap-2 p-8 text-center text-sm text-muted-foreground">
            {search.trim() !== '' ? (
              <>
                <p className="font-medium text-foreground">No matching conversations</p>
                <p>Try a different search term</p>
              </>
            ) : (
              <>
                <p className="font-medium text-foreground">No conversations yet</p>
                <p>Start a new conversation to see it here</p>
                <button
                  type="button"
                  onClick={() => {
                    trackEvent('Chat History New Chat From Empty');
                    onNewChat();
                    onClose();
                  }}
                  className="mt-2 rounded-md bg-primary px-3 py-1.5 text-primary-foreground"
                >
                  New Chat
                </button>
              </>
            )}
          </div>
        ) : (
          groups.map((group) => (
            <section key={group.key} aria-label={group.heading}>
              <h3 className="px-2 pb-1 pt-3 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{group.heading}</h3>
              <ul>
                {group.items.map((item) => {
                  const index = ordered.findIndex((entry) => entry.item.id === item.id);
                  const isSelected = selected.has(item.id);
                  return (
                    <li
                      key={item.id}
                      ref={(element) => {
                        if (element) itemRefs.current.set(item.id, element);
                        else itemRefs.current.delete(item.id);
                      }}
                      data-history-item={item.id}
                      data-focused={index === focusIndex || undefined}
                      style={lensFor(item.id)}
                      className={`group relative flex cursor-pointer gap-2 rounded-md p-2 hover:bg-accent ${index === focusIndex ? 'ring-2 ring-primary' : ''}`}
                      onClick={() => {
                        if (selectionMode) {
                          const next = new Set(selected);
                          if (isSelected) next.delete(item.id);
                          else next.add(item.id);
                          setSelected(next);
                        } else {
                          openItem(item, group.key);
                        }
                      }}
                    >
                      {selectionMode ? (
                        <input type="checkbox" readOnly checked={isSelected} aria-label={`Select ${item.title}`} className="mt-1" />
                      ) : (
                        <MessageSquare size={16} aria-hidden="true" className="mt-0.5 shrink-0 text-muted-foreground" />
                      )}
                      <div className="min-w-0 flex-1">
                        <div className="flex items-baseline justify-between gap-2">
                          <span className="line-clamp-2 text-sm font-medium">
                            <Highlighted text={item.title} search={search} />
                          </span>
                          <span className="shrink-0 text-xs text-muted-foreground">{ageText(item.timestamp, now())}</span>
                        </div>
                        <p className="truncate text-xs text-muted-foreground">
                          <Highlighted text={item.preview} search={search} />
                        </p>
                      </div>
                      {!selectionMode && (
                        <Menu
                          onOpenChange={(shown) => {
                            if (shown) trackEvent('Chat History Context Menu Opened', { chat_id: item.id });
                          }}
                          trigger={
                            <button
                              type="button"
                              aria-label="More options"
                              className="self-start rounded p-1 opacity-0 group-hover:opacity-100 focus-visible:opacity-100 data-[state=open]:opacity-100"
                              onClick={(event) => event.stopPropagation()}
                            >
                              <Ellipsis size={16} aria-hidden="true" />
                            </button>
                          }
                          items={[
                            {
                              label: 'Rename',
                              onSelect: () => {
                                trackEvent('Chat History Item Rename Requested', { chat_id: item.id });
                                onRename(item.id);
                              },
                            },
                            {
                              label: 'Delete',
                              destructive: true,
                              onSelect: () => {
                                trackEvent('Chat History Item Deleted', { chat_id: item.id });
                                onDelete(item.id);
                              },
                            },
                          ]}
                        />
                      )}
                    </li>
                  );
                })}
              </ul>
            </section>
          ))
        )}
      </div>
    </Dialog>
  );
}
