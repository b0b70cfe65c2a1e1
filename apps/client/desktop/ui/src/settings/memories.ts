// How the Memories section names, groups and describes indexed items.

import { sourcePathKey } from '../canvas/sourceIcons';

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

/** The application name, else the source path's application key, else the source type. */
export function memoryLabel(memory: Memory): string {
  if (memory.appName) return memory.appName;
  const key = sourcePathKey(memory.sourcePath);
  if (key) return capitalised(key);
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

/** The source path shown as a row's title: at most its last two parts. */
export function displayPath(sourcePath: string | null | undefined): string {
  if (!sourcePath) return 'Unknown source';
  let text = sourcePath.replace(SCHEME, '');
  text = text.replace(BUNDLE_PART, '');
  text = decoded(text);
  const parts = text.split('/').filter((part) => part !== '');
  if (parts.length > 2) return parts.slice(-2).join(' / ');
  return text === '' ? 'Unknown source' : text;
}

/** The decoded source path, for the tooltip. */
export function decodedPath(sourcePath: string | null | undefined): string {
  return sourcePath ? decoded(sourcePath) : '';
}

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function formatAge(ingestedAt: string, now: number = Date.now()): string {
  const at = new Date(ingestedAt);
  const minutes = Math.floor((now - at.getTime()) / 60_000);
  if (!Number.isFinite(minutes)) return ingestedAt;
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days}d ago`;
  return at.toLocaleDateString();
}
