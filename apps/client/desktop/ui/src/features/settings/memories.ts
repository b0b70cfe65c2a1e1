// How the Memories section names, groups and describes indexed items.

import { addressProgram, sourcePathKey } from '../../lib/sourceIcons';
import { DAY_MS, HOUR_MS, formatAgo, formatBytes } from '../../lib/format';

export interface Memory {
  id: string;
  sourceType: string;
  sourcePath?: string | null;
  appName?: string | null;
  bundleId?: string | null;
  chunkCount: number;
  contentSize?: number | null;
  ingestedAt?: string | null;
}

function capitalised(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/**
 * The application name, else the source path's application key, else the
 * program a capture's address names, else the source type.
 */
export function memoryLabel(memory: Memory): string {
  if (memory.appName) return memory.appName;
  const key = sourcePathKey(memory.sourcePath);
  if (key) return capitalised(key);
  const program = addressProgram(memory.sourcePath);
  if (program) return capitalised(program);
  return capitalised(memory.sourceType ?? '');
}

export interface MemoryGroup {
  key: string;
  label: string;
  count: number;
  first: Memory;
}

/** Groups by lower-cased label, in the order each group first appears; the first member names it. */
export function groupMemories(memories: Memory[]): MemoryGroup[] {
  const groups = new Map<string, MemoryGroup>();
  for (const memory of memories) {
    const label = memoryLabel(memory);
    const key = label.toLowerCase();
    const group = groups.get(key);
    if (group) group.count += 1;
    else groups.set(key, { key, label, count: 1, first: memory });
  }
  return [...groups.values()];
}

const SCHEME = /^(?:accessibility|ocr|file):\/\//i;
const BUNDLE_PART = /^[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+\//;

function decoded(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/**
 * The source path shown as a row's title: at most its last two parts. The
 * path is split before its escapes are decoded, so an escaped slash inside a
 * window's title ("%2F") stays part of that title.
 */
export function displayPath(sourcePath: string | null | undefined): string {
  if (!sourcePath) return 'Unknown source';
  let text = sourcePath.replace(SCHEME, '');
  text = text.replace(BUNDLE_PART, '');
  const parts = text.split('/').filter((part) => part !== '');
  if (parts.length > 2) return parts.slice(-2).map(decoded).join(' / ');
  text = decoded(text);
  return text === '' ? 'Unknown source' : text;
}

/** The decoded source path, for the tooltip. */
export function decodedPath(sourcePath: string | null | undefined): string {
  return sourcePath ? decoded(sourcePath) : '';
}

export function formatSize(bytes: number): string {
  return formatBytes(bytes);
}

/** "just now", "5m ago", "3h ago", "12d ago", then the date. */
export function formatAge(ingestedAt: string, now: number = Date.now()): string {
  const at = new Date(ingestedAt);
  if (!Number.isFinite(at.getTime())) return ingestedAt;
  const ago = formatAgo(at.getTime(), now, {
    moments: 'just now',
    units: [
      ['minute', HOUR_MS],
      ['hour', DAY_MS],
      ['day', 30 * DAY_MS],
    ],
  });
  return ago ?? at.toLocaleDateString();
}
