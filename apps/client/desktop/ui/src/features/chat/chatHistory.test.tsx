import { act, fireEvent, render, renderHook, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AnalyticsClient } from '../../services/analytics/analyticsClient';
import { setAnalyticsClient } from '../../services/analytics/telemetry';
import type { ChatAdapter, ChatSessionSummary } from './persistence/chatAdapter';
import { ChatHistoryDrawer } from './ChatHistoryDrawer';
import { useChatHistory } from './useChatHistory';
import { ageText, groupItems, highlightParts, historyItem, moveFocus, timeGroupOf } from './historyItems';

const HOUR = 3_600_000;
const DAY = 24 * HOUR;
// 10:00 local time, so "23 hours ago" falls on the previous calendar day.
const NOW = new Date(2026, 11, 16, 10, 0, 0).getTime();

function summary(id: string, title: string, updatedAt: number, preview: string | null = `about ${title}`, messageCount = 2): ChatSessionSummary {
  return { id, title, messageCount, lastMessagePreview: preview, createdAt: updatedAt, updatedAt };
}

let events: Array<[string, Record<string, unknown> | undefined]>;
beforeEach(() => {
  events = [];
  setAnalyticsClient({ track: async (name: string, props?: Record<string, unknown>) => void events.push([name, props]) } as unknown as AnalyticsClient);
});
afterEach(() => {
  setAnalyticsClient(null);
  vi.useRealTimers();
});

describe('history items', () => {
  it.each([
    ['an hour ago, today', NOW - HOUR, 'today'],
    ['23 hours ago on the previous calendar day', NOW - 23 * HOUR, 'yesterday'],
    ['a day and a half ago', NOW - 1.5 * DAY, 'yesterday'],
    ['exactly 7 days ago', NOW - 7 * DAY, 'lastWeek'],
    ['8 days ago', NOW - 8 * DAY, 'older'],
  ])('%s → %s', (_name, timestamp, group) => {
    expect(timeGroupOf(timestamp, NOW)).toBe(group);
  });

  it.each([
    [NOW - 59 * 60_000, 'Just now'],
    [NOW - 5.5 * HOUR, '5h ago'],
    [NOW - 3.9 * DAY, '3d ago'],
  ])('age of %s is %s', (timestamp, text) => {
    expect(ageText(timestamp, NOW)).toBe(text);
  });

  it('a conversation without a preview counts its messages', () => {
    expect(historyItem(summary('a', 'A', NOW, null, 6)).preview).toBe('6 messages');
  });

  it('groups in display order and keeps the store order inside a group', () => {
    const items = [summary('o', 'Old', NOW - 30 * DAY), summary('t2', 'T2', NOW - 2 * HOUR), summary('t1', 'T1', NOW - 3 * HOUR)].map(historyItem);
    expect(groupItems(items, NOW).map((g) => [g.heading, g.items.map((i) => i.id)])).toEqual([
      ['Today', ['t2', 't1']],
      ['Older', ['o']],
    ]);
  });

  it('marks every occurrence literally, in any case', () => {
    expect(highlightParts('C++ and c++ (or C)', 'c++')).toEqual([
      { text: 'C++', match: true },
      { text: ' and ', match: false },
      { text: 'c++', match: true },
      { text: ' (or C)', match: false },
    ]);
    expect(highlightParts('f(x) = (', '(').filter((p) => p.match)).toHaveLength(2);
  });

  it.each([
    [-1, 3, 'up', 0],
    [-1, 3, 'down', 0],
    [2, 3, 'down', 2],
    [0, 3, 'up', 0],
    [1, 3, 'down', 2],
    [-1, 0, 'down', -1],
  ] as const)('focus %i of %i moving %s → %i', (index, count, direction, next) => {
    expect(moveFocus(index, count, direction)).toBe(next);
  });
});

function drawer(sessions: ChatSessionSummary[], overrides: Partial<Parameters<typeof ChatHistoryDrawer>[0]> = {}) {
  const props = {
    open: true,
    onClose: vi.fn(),
    sessions,
    isLoading: false,
    onSelect: vi.fn(),
    onDelete: vi.fn(),
    onRename: vi.fn(),
    onNewChat: vi.fn(),
    now: () => NOW,
    ...overrides,
  };
  const view = render(<ChatHistoryDrawer {...props} />);
  return { ...props, view };
}

const THREE = [summary('a', 'Budget plan', NOW - HOUR), summary('b', 'Trip (Rome)', NOW - 23 * HOUR), summary('c', 'Old notes', NOW - 20 * DAY)];

describe('history drawer', () => {
  it('lists groups with titles, ages and previews', () => {
    drawer(THREE);
    const dialog = screen.getByRole('dialog', { name: 'Chat history' });
    expect(
      within(dialog)
        .getAllByRole('heading')
        .map((h) => h.textContent),
    ).toEqual(['Chat history', 'Today', 'Yesterday', 'Older']);
    const order = [...dialog.querySelectorAll('h3, [data-history-item]')].map((el) => (el.tagName === 'H3' ? el.textContent : el.getAttribute('data-history-item')));
    expect(order).toEqual(['Today', 'a', 'Yesterday', 'b', 'Older', 'c']);
    expect(screen.getByText('1h ago')).toBeTruthy();
  });

  it('searches literally, marks matches and says when nothing matches', () => {
    drawer(THREE);
    fireEvent.change(screen.getByPlaceholderText('Search conversations...'), { target: { value: '(rome' } });
    expect(document.querySelectorAll('[data-history-item]')).toHaveLength(1);
    expect(document.querySelector('mark')!.textContent).toBe('(Rome');
    fireEvent.change(screen.getByPlaceholderText('Search conversations...'), { target: { value: 'zzz' } });
    expect(screen.getByText('No matching conversations')).toBeTruthy();
    expect(screen.getByText('Try a different search term')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'New Chat' })).toBeNull();
  });

  it('search telemetry waits 500 ms after the last change and reports the count held before', () => {
    vi.useFakeTimers();
    drawer(THREE);
    const field = screen.getByPlaceholderText('Search conversations...');
    fireEvent.change(field, { target: { value: 'ro' } });
    act(() => vi.advanceTimersByTime(300));
    fireEvent.change(field, { target: { value: ' rom ' } });
    act(() => vi.advanceTimersByTime(499));
    expect(events.filter(([name]) => name === 'Chat History Searched')).toEqual([]);
    act(() => vi.advanceTimersByTime(1));
    expect(events.filter(([name]) => name === 'Chat History Searched')).toEqual([['Chat History Searched', { query_length: 3, result_count: 1 }]]);
  });

  it('the keyboard moves through all groups and Enter opens the focused item', () => {
    const { onSelect, onClose } = drawer(THREE);
    fireEvent.keyDown(window, { key: 'ArrowUp' });
    expect(document.querySelector('[data-focused]')!.getAttribute('data-history-item')).toBe('a');
    for (let i = 0; i < 5; i++) fireEvent.keyDown(window, { key: 'ArrowDown' });
    expect(document.querySelector('[data-focused]')!.getAttribute('data-history-item')).toBe('c');
    fireEvent.keyDown(window, { key: 'Enter' });
    expect(onSelect).toHaveBeenCalledWith('c');
    expect(onClose).toHaveBeenCalled();
    expect(events).toContainEqual(['Chat History Item Selected', { chat_id: 'c', time_group: 'older' }]);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('a bulk delete of three deletes them one by one and leaves selection mode', () => {
    const { onDelete, onSelect } = drawer(THREE);
    fireEvent.click(screen.getByRole('button', { name: 'Select', pressed: false }));
    for (const title of ['Budget plan', 'Trip (Rome)', 'Old notes']) fireEvent.click(screen.getByText(title));
    expect(screen.getByText('3 selected')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    expect(vi.mocked(onDelete).mock.calls.map(([id]) => id)).toEqual(['a', 'b', 'c']);
    expect(onSelect).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Select', pressed: false })).toBeTruthy();
    expect(events.map(([name]) => name)).toEqual(['Chat History Selection Mode Entered', 'Chat History Bulk Delete']);
  });

  it('the item menu, named after its conversation, renames inline or deletes one conversation', () => {
    const { onDelete, onRename, onSelect, onClose } = drawer(THREE);
    const rename = () => {
      fireEvent.keyDown(screen.getByRole('button', { name: 'More options for Trip (Rome)' }), { key: 'Enter' });
      fireEvent.click(screen.getByRole('menuitem', { name: 'Rename' }));
      return screen.getByRole('textbox', { name: 'Rename Trip (Rome)' }) as HTMLInputElement;
    };
    // Escape cancels the edit and leaves the drawer open.
    let field = rename();
    expect(screen.queryByRole('menu')).toBeNull();
    expect(field.value).toBe('Trip (Rome)');
    fireEvent.change(field, { target: { value: 'Never kept' } });
    fireEvent.keyDown(field, { key: 'Escape' });
    expect(screen.queryByRole('textbox', { name: /^Rename/ })).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    // Enter keeps the trimmed title; an unchanged or empty one changes nothing.
    field = rename();
    fireEvent.change(field, { target: { value: '  Rome in May ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    field = rename();
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    expect(vi.mocked(onRename).mock.calls).toEqual([['b', 'Rome in May']]);
    fireEvent.keyDown(screen.getByRole('button', { name: 'More options for Old notes' }), { key: 'Enter' });
    fireEvent.click(screen.getByRole('menuitem', { name: 'Delete' }));
    expect(onDelete).toHaveBeenCalledWith('c');
    // The menu's button is not the row: opening the menu opens no conversation.
    expect(onSelect).not.toHaveBeenCalled();
    expect(events.filter(([name]) => name === 'Chat History Context Menu Opened').map(([, props]) => props)).toEqual([
      { chat_id: 'b' },
      { chat_id: 'b' },
      { chat_id: 'b' },
      { chat_id: 'c' },
    ]);
  });

  it('empty and loading states', () => {
    const { onNewChat, onClose, view } = drawer([]);
    fireEvent.click(screen.getByRole('button', { name: 'New Chat' }));
    expect(onNewChat).toHaveBeenCalled();
    expect(onClose).toHaveBeenCalled();
    view.unmount();
    drawer([], { isLoading: true });
    expect(screen.getAllByTestId('history-placeholder')).toHaveLength(8);
  });
});

describe('useChatHistory', () => {
  function adapterOver(list: ChatSessionSummary[], failDelete = false) {
    const adapter = {
      list: vi.fn(async () => [...list]),
      delete: vi.fn(async (id: string) => {
        if (failDelete) throw new Error('locked');
        list.splice(
          list.findIndex((s) => s.id === id),
          1,
        );
      }),
    } as unknown as ChatAdapter;
    return adapter;
  }

  it('refreshes on chat events and after a delete, and empties on sign-out', async () => {
    const list = [summary('a', 'A', NOW)];
    const adapter = adapterOver(list);
    const { result } = renderHook(() => useChatHistory(() => adapter));
    await waitFor(() => expect(result.current.sessions.map((s) => s.id)).toEqual(['a']));
    list.push(summary('b', 'B', NOW));
    act(() => void window.dispatchEvent(new CustomEvent('chat:created', { detail: { sessionId: 'b' } })));
    await waitFor(() => expect(result.current.sessions).toHaveLength(2));
    await act(() => result.current.deleteSession('a'));
    expect(result.current.sessions.map((s) => s.id)).toEqual(['b']);
    act(() => void window.dispatchEvent(new CustomEvent('user:logout')));
    expect(result.current.sessions).toEqual([]);
  });

  it('reads nothing while nobody is signed in, and loads once somebody is', async () => {
    const adapter = adapterOver([summary('a', 'A', NOW)]);
    const { result, rerender } = renderHook(({ enabled }) => useChatHistory(() => adapter, enabled), { initialProps: { enabled: false } });
    act(() => void window.dispatchEvent(new CustomEvent('chat:created', { detail: { sessionId: 'a' } })));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(adapter.list).not.toHaveBeenCalled();
    expect(result.current.sessions).toEqual([]);
    rerender({ enabled: true });
    await waitFor(() => expect(result.current.sessions.map((s) => s.id)).toEqual(['a']));
    rerender({ enabled: false });
    expect(result.current.sessions).toEqual([]);
  });

  it('a failed delete is logged and the list stays', async () => {
    const adapter = adapterOver([summary('a', 'A', NOW)], true);
    const { result } = renderHook(() => useChatHistory(() => adapter));
    await waitFor(() => expect(result.current.isLoading).toBe(false));
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await act(() => result.current.deleteSession('a'));
    expect(error).toHaveBeenCalledWith('[AppShell] Failed to delete chat:', 'locked');
    expect(adapter.list).toHaveBeenCalledTimes(1);
    expect(result.current.sessions).toHaveLength(1);
    error.mockRestore();
  });
});
