// The chat history drawer's list: conversation summaries as drawer items,
// grouped by age, filtered by the search text, with the matches marked.

import { DAY_MS, formatAgo } from '../../lib/format';
import { plainText } from '../../lib/plainText';
import type { ChatSessionSummary } from './persistence/chatAdapter';

export { CURRENT_SESSION_KEY } from './currentSession';

export interface HistoryItem {
  id: string;
  title: string;
  preview: string;
  timestamp: number;
}

export type TimeGroupKey = 'today' | 'yesterday' | 'lastWeek' | 'older';

export const TIME_GROUPS: ReadonlyArray<{ key: TimeGroupKey; heading: string }> = [
  { key: 'today', heading: 'Today' },
  { key: 'yesterday', heading: 'Yesterday' },
  { key: 'lastWeek', heading: 'Last 7 Days' },
  { key: 'older', heading: 'Older' },
];

export function historyItem(summary: ChatSessionSummary): HistoryItem {
  return {
    id: summary.id,
    title: plainText(summary.title) || summary.title,
    preview: summary.lastMessagePreview != null ? plainText(summary.lastMessagePreview) : `${summary.messageCount} messages`,
    timestamp: summary.updatedAt,
  };
}

/** Whole days between the item and now: today only on today's date. */
export function timeGroupOf(timestamp: number, now: number = Date.now()): TimeGroupKey {
  const days = Math.floor((now - timestamp) / DAY_MS);
  if (days <= 0 && new Date(timestamp).getDate() === new Date(now).getDate()) return 'today';
  if (days <= 1) return 'yesterday';
  if (days <= 7) return 'lastWeek';
  return 'older';
}

export function ageText(timestamp: number, now: number = Date.now()): string {
  return (
    formatAgo(timestamp, now, {
      moments: 'Just now',
      units: [
        ['hour', DAY_MS],
        ['day', Infinity],
      ],
    }) ?? 'Just now'
  );
}

/** The items whose title or preview contains the trimmed search text (any case). */
export function filterItems(items: HistoryItem[], search: string): HistoryItem[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return items;
  return items.filter((item) => item.title.toLowerCase().includes(needle) || item.preview.toLowerCase().includes(needle));
}

/** The groups that hold items, in display order; items keep the list's order. */
export function groupItems(items: HistoryItem[], now: number = Date.now()) {
  const byGroup = new Map<TimeGroupKey, HistoryItem[]>();
  for (const item of items) {
    const key = timeGroupOf(item.timestamp, now);
    const list = byGroup.get(key) ?? [];
    list.push(item);
    byGroup.set(key, list);
  }
  return TIME_GROUPS.filter((group) => byGroup.has(group.key)).map((group) => ({ ...group, items: byGroup.get(group.key)! }));
}

/**
 * The text cut into plain and matching parts; the search text is taken
 * literally and compared in any case.
 */
export function highlightParts(text: string, search: string): Array<{ text: string; match: boolean }> {
  const needle = search.trim().toLowerCase();
  if (needle === '') return [{ text, match: false }];
  // Case-insensitive on the original text, so a letter whose lower case is
  // longer never shifts the cut.
  const pattern = new RegExp(needle.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'), 'giu');
  const parts: Array<{ text: string; match: boolean }> = [];
  let from = 0;
  for (const found of text.matchAll(pattern)) {
    const at = found.index ?? 0;
    if (found[0] === '') break;
    if (at > from) parts.push({ text: text.slice(from, at), match: false });
    parts.push({ text: found[0], match: true });
    from = at + found[0].length;
  }
  if (from < text.length) parts.push({ text: text.slice(from), match: false });
  return parts;
}

/** Keyboard focus: Arrow Down/Up within [0, count), from none to the first. */
export function moveFocus(index: number, count: number, direction: 'down' | 'up'): number {
  if (count === 0) return -1;
  if (index < 0 || index >= count) return 0;
  return direction === 'down' ? Math.min(index + 1, count - 1) : Math.max(index - 1, 0);
}

/**
 * The pointer lens: scale and opacity of an item by its distance from the
 * pointer. The fade stops at 0.9, where a row's dimmest text still reads at
 * 4.5:1 against the drawer in both themes.
 */
export function lensStyle(distance: number): { scale: number; opacity: number } {
  const f = Math.min(Math.abs(distance) / 180, 1);
  return { scale: 1 - 0.1 * f, opacity: 1 - 0.1 * f };
}
