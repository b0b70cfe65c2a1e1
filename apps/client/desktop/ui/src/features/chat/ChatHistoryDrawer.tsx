// The conversation list: a "History" button in the sidebar opens a drawer at
// the left edge with the stored conversations grouped by age, a search, the
// keyboard, and deletion of one or several conversations.

import { Fragment, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { observeElementRect, useVirtualizer } from '@tanstack/react-virtual';
import { Ellipsis, MessageSquare, X } from 'lucide-react';
import { trackEvent } from '../../services/analytics/telemetry';
import type { ChatSessionSummary } from './persistence/chatAdapter';
import { ageText, filterItems, groupItems, highlightParts, historyItem, lensStyle, moveFocus, type HistoryItem } from './historyItems';
import { Dialog } from '../../ui/Dialog';
import { Menu } from '../../ui/Menu';

export interface ChatHistoryDrawerProps {
  open: boolean;
  onClose: () => void;
  sessions: ChatSessionSummary[];
  isLoading: boolean;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
  onDeleteMultiple?: (ids: string[]) => void;
  /** A conversation renamed inline, with its new (trimmed, non-empty) title. */
  onRename: (id: string, title: string) => void;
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

/** One row of the drawer's list: a group's heading or a conversation. */
type Row = { kind: 'heading'; key: string; heading: string } | { kind: 'item'; key: string; item: HistoryItem; group: string; index: number };

const ROW_ESTIMATE = 64;
const HEADING_ESTIMATE = 32;
const NO_LAYOUT_RECT = { width: 480, height: 640 };

/** A title being edited in its row: Enter or leaving the field keeps it, Escape drops it. */
function RenameField({ title, onDone }: { title: string; onDone: (title: string | null) => void }) {
  const [value, setValue] = useState(title);
  const done = useRef(false);
  const field = useRef<HTMLInputElement>(null);
  // The field replaces the menu entry that asked for it, and takes its focus.
  useEffect(() => field.current?.focus(), []);
  const finish = (result: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(result);
  };
  return (
    <input
      aria-label={`Rename ${title}`}
      ref={field}
      data-escape-own=""
      value={value}
      dir="auto"
      onFocus={(event) => event.currentTarget.select()}
      onChange={(event) => setValue(event.target.value)}
      onClick={(event) => event.stopPropagation()}
      onKeyDown={(event) => {
        // The field's keys are its own: Enter keeps, Escape cancels without closing the drawer.
        event.stopPropagation();
        if (event.key === 'Enter') {
          event.preventDefault();
          const next = value.trim();
          finish(next === '' || next === title ? null : next);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          finish(null);
        }
      }}
      onBlur={() => {
        const next = value.trim();
        finish(next === '' || next === title ? null : next);
      }}
      className="h-8 w-full rounded-md border border-border bg-background px-2 text-sm"
    />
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
  const [renaming, setRenaming] = useState<string | null>(null);
  const [focusRequest, setFocusRequest] = useState(0);
  const [pointerY, setPointerY] = useState<number | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const itemRefs = useRef(new Map<string, HTMLElement>());
  const searchTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const lastCount = useRef(0);
  const frame = useRef(0);
  /** Where the focus goes once a deleted conversation has left the list. */
  const afterDelete = useRef<{ id: string; index: number } | null>(null);
  /** Whether the arrows moved the focus index (and so the keyboard focus) last. */
  const keyboardMoved = useRef(false);
  const refocusRow = useRef<string | null>(null);

  const items = useMemo(() => sessions.map(historyItem), [sessions]);
  const visible = useMemo(() => filterItems(items, search), [items, search]);
  const groups = useMemo(() => groupItems(visible, now()), [visible, now]);
  const ordered = useMemo(() => groups.flatMap((group) => group.items.map((item) => ({ item, group: group.key }))), [groups]);
  const rows = useMemo<Row[]>(() => {
    let index = 0;
    return groups.flatMap((group) => [
      { kind: 'heading' as const, key: `heading-${group.key}`, heading: group.heading },
      ...group.items.map((item) => ({ kind: 'item' as const, key: item.id, item, group: group.key, index: index++ })),
    ]);
  }, [groups]);
  const rowOfItem = useMemo(() => {
    const map = new Map<number, number>();
    rows.forEach((row, at) => row.kind === 'item' && map.set(row.index, at));
    return map;
  }, [rows]);
  lastCount.current = visible.length;

  // Long histories draw only the rows in sight.
  const virtual = useVirtualizer({
    count: rows.length,
    getScrollElement: () => listRef.current,
    estimateSize: (at) => (rows[at]?.kind === 'heading' ? HEADING_ESTIMATE : ROW_ESTIMATE),
    overscan: 8,
    getItemKey: (at) => rows[at].key,
    initialRect: NO_LAYOUT_RECT,
    // A list not laid out (yet) assumes a window's worth of rows rather than none.
    observeElementRect: (instance, report) => observeElementRect(instance, (rect) => report(rect.height > 0 ? rect : NO_LAYOUT_RECT)),
  });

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
    setRenaming(null);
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
        keyboardMoved.current = true;
        setFocusIndex((index) => moveFocus(index, ordered.length, event.key === 'ArrowDown' ? 'down' : 'up'));
      } else if (event.key === 'Enter' && focusIndex >= 0 && focusIndex < ordered.length) {
        event.preventDefault();
        openItem(ordered[focusIndex].item, ordered[focusIndex].group);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [open, ordered, focusIndex, onClose, openItem]);

  // The focused row is scrolled into view (drawn first when it was out of
  // sight) and, when the arrows moved there, takes the keyboard focus.
  useEffect(() => {
    if (focusIndex < 0 || focusIndex >= ordered.length) return undefined;
    const id = ordered[focusIndex].item.id;
    const at = rowOfItem.get(focusIndex);
    const shown = itemRefs.current.get(id);
    if (shown) shown.scrollIntoView?.({ block: 'nearest', behavior: 'smooth' });
    else if (at !== undefined) virtual.scrollToIndex(at, { align: 'auto' });
    if (!keyboardMoved.current) return undefined;
    let tries = 0;
    let handle = 0;
    const focusRow = () => {
      const button = itemRefs.current.get(id)?.querySelector<HTMLElement>('[data-row-open]');
      if (button) button.focus({ preventScroll: true });
      else if (tries++ < 10) handle = requestAnimationFrame(focusRow);
    };
    focusRow();
    return () => cancelAnimationFrame(handle);
  }, [focusIndex, focusRequest, ordered, rowOfItem, virtual]);

  // After an inline rename the row's button has the focus again.
  useEffect(() => {
    const id = refocusRow.current;
    if (renaming !== null || id === null) return;
    refocusRow.current = null;
    itemRefs.current.get(id)?.querySelector<HTMLElement>('[data-row-open]')?.focus();
  }, [renaming]);

  // A deleted conversation's place goes to its neighbour (the next one, else
  // the one before, else the search field), never to the page behind.
  useEffect(() => {
    const pending = afterDelete.current;
    if (!pending || ordered.some((entry) => entry.item.id === pending.id)) return;
    afterDelete.current = null;
    if (ordered.length === 0) {
      searchRef.current?.focus();
      return;
    }
    keyboardMoved.current = true;
    setFocusIndex(Math.min(pending.index, ordered.length - 1));
    // The same index may now name another row: focus it even so.
    setFocusRequest((n) => n + 1);
  }, [ordered]);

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

  const clickItem = (item: HistoryItem, group: string) => {
    if (!selectionMode) return openItem(item, group);
    const next = new Set(selected);
    if (next.has(item.id)) next.delete(item.id);
    else next.add(item.id);
    setSelected(next);
  };

  // With no row focused yet, the first is the list's one Tab stop.
  const tabStop = focusIndex >= 0 && focusIndex < ordered.length ? focusIndex : 0;

  const itemRow = (row: Extract<Row, { kind: 'item' }>) => {
    const { item, group, index } = row;
    const isSelected = selected.has(item.id);
    const focused = index === focusIndex;
    return (
      <div
        ref={(element) => {
          if (element) itemRefs.current.set(item.id, element);
          else itemRefs.current.delete(item.id);
        }}
        data-history-item={item.id}
        data-focused={focused || undefined}
        style={lensFor(item.id)}
        className={`group relative flex gap-2 rounded-md p-2 hover:bg-accent ${focused ? 'ring-2 ring-primary' : ''}`}
      >
        {renaming === item.id ? (
          <div className="min-w-0 flex-1">
            <RenameField
              title={item.title}
              onDone={(title) => {
                setRenaming(null);
                // Back to the row, whatever became of the name.
                refocusRow.current = item.id;
                if (title !== null) onRename(item.id, title);
              }}
            />
          </div>
        ) : (
          <button
            type="button"
            data-row-open=""
            tabIndex={index === tabStop ? 0 : -1}
            aria-pressed={selectionMode ? isSelected : undefined}
            onFocus={() => {
              keyboardMoved.current = false;
              setFocusIndex(index);
            }}
            onClick={() => clickItem(item, group)}
            className="flex min-w-0 flex-1 cursor-pointer gap-2 text-left outline-none"
          >
            {selectionMode ? (
              <input type="checkbox" readOnly tabIndex={-1} aria-hidden="true" checked={isSelected} className="mt-1" />
            ) : (
              <MessageSquare size={16} aria-hidden="true" className="mt-0.5 shrink-0 text-muted-foreground" />
            )}
            <span className="flex min-w-0 flex-1 flex-col">
              <span className="flex items-baseline justify-between gap-2">
                <span dir="auto" className="line-clamp-2 text-sm font-medium [overflow-wrap:anywhere]">
                  <Highlighted text={item.title} search={search} />
                </span>
                <span className="shrink-0 text-xs text-muted-foreground">{ageText(item.timestamp, now())}</span>
              </span>
              <span dir="auto" className="truncate text-xs text-muted-foreground">
                <Highlighted text={item.preview} search={search} />
              </span>
            </span>
          </button>
        )}
        {!selectionMode && renaming !== item.id && (
          <Menu
            onOpenChange={(shown) => {
              if (shown) trackEvent('Chat History Context Menu Opened', { chat_id: item.id });
            }}
            trigger={
              <button
                type="button"
                aria-label={`More options for ${item.title}`}
                tabIndex={index === tabStop ? 0 : -1}
                className="self-start rounded p-1 opacity-0 group-hover:opacity-100 group-focus-within:opacity-100 focus-visible:opacity-100 data-[state=open]:opacity-100"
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
                  setRenaming(item.id);
                },
              },
              {
                label: 'Delete',
                destructive: true,
                onSelect: () => {
                  trackEvent('Chat History Item Deleted', { chat_id: item.id });
                  afterDelete.current = { id: item.id, index };
                  onDelete(item.id);
                },
              },
            ]}
          />
        )}
      </div>
    );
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
            // Back in the search field, no row is focused: the arrows start again from the top.
            onFocus={() => setFocusIndex(-1)}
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
        data-testid="history-list"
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
          // Only the rows in sight are drawn; the headings of the groups sit among them.
          <div role="group" aria-label="Conversations" className="relative" style={{ height: virtual.getTotalSize() }}>
            {virtual.getVirtualItems().map((slot) => {
              const row = rows[slot.index];
              return (
                <div key={slot.key} ref={virtual.measureElement} data-index={slot.index} className="absolute inset-x-0 top-0" style={{ transform: `translateY(${slot.start}px)` }}>
                  {row.kind === 'heading' ? <h3 className="px-2 pb-1 pt-3 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{row.heading}</h3> : itemRow(row)}
                </div>
              );
            })}
          </div>
        )}
      </div>
    </Dialog>
  );
}
