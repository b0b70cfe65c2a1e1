// A rule library as the page shows it, and the one stored description that
// holds both its short description and its instructions.

import { DAY_MS, HOUR_MS, WEEK_MS, formatAgo } from '../../lib/format';

export const LOCAL_WORKSPACE_ID = '00000000-0000-0000-0000-000000000001';
export const LOCAL_OWNER_ID = '00000000-0000-0000-0000-000000000001';
export const SEPARATOR = '\n\n---\n\n';
export const MIN_CONTENT = 100;

export interface RuleLibraryRecord {
  id: string;
  workspaceId: string;
  ownerId: string;
  name: string;
  description?: string | null;
  version: string;
  status: string;
  createdAt: string;
  updatedAt: string;
}

export interface Ruleset {
  id: string;
  title: string;
  description: string | null;
  content: string;
  is_active: boolean;
  created_at: number;
  updated_at: number;
}

export function storedDescription(description: string | null | undefined, content: string): string | null {
  if (description && content) return `${description}${SEPARATOR}${content}`;
  if (content) return content;
  return description || null;
}

export function splitDescription(stored: string | null | undefined): { description: string | null; content: string } {
  if (stored === null || stored === undefined) return { description: null, content: '' };
  const at = stored.indexOf(SEPARATOR);
  if (at < 0) return { description: null, content: stored };
  return { description: stored.slice(0, at), content: stored.slice(at + SEPARATOR.length) };
}

export function toRuleset(record: RuleLibraryRecord): Ruleset {
  const { description, content } = splitDescription(record.description);
  return {
    id: record.id,
    title: record.name,
    description,
    content,
    is_active: record.status === 'active',
    created_at: Date.parse(record.createdAt),
    updated_at: Date.parse(record.updatedAt),
  };
}

export function relativeTime(updatedAt: number, now: number = Date.now()): string {
  return (
    formatAgo(updatedAt, now, {
      moments: 'Just now',
      units: [
        ['minute', HOUR_MS],
        ['hour', DAY_MS],
        ['day', WEEK_MS],
        ['week', Infinity],
      ],
    }) ?? 'Just now'
  );
}
