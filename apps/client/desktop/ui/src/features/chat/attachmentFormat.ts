// How an attachment is presented before it is sent and when it is looked at:
// its size, its extension badge, the tint of its chip and what the preview
// can show of it.

import { formatBytes } from '../../lib/format';
import { fileKind, shortenFileName, type FileKind } from './components/answerText';

/** 999 B, 1.5 KB, 10 KB, 1.2 MB, 15 MB. */
export function formatSize(bytes: number): string {
  // One decimal below ten, unless it would read "10.0"; whole numbers above.
  return formatBytes(bytes, { digits: (_unit, value) => (value < 10 && !Number.isInteger(value) && Math.round(value * 10) / 10 < 10 ? 1 : 0), largest: 'MB' });
}

/** The upper-case extension of a file name; empty when it has none. */
export function extensionBadge(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 && dot < name.length - 1 ? name.slice(dot + 1).toUpperCase() : '';
}

export function chipName(name: string): string {
  return shortenFileName(name, 20);
}

const TINTS: Record<FileKind, string> = {
  pdf: 'from-red-500/15 to-red-500/5',
  image: 'from-blue-500/15 to-blue-500/5',
  excel: 'from-green-600/15 to-green-600/5',
  word: 'from-blue-800/20 to-blue-800/5',
  powerpoint: 'from-orange-500/15 to-orange-500/5',
  text: 'from-zinc-500/15 to-zinc-500/5',
  code: 'from-zinc-500/15 to-zinc-500/5',
  unknown: 'from-zinc-500/15 to-zinc-500/5',
};

/** The soft diagonal tint of a chip by file type. */
export function chipTint(fileType: unknown): string {
  return `bg-gradient-to-br ${TINTS[fileKind(fileType)]}`;
}

export type PreviewKind = 'document' | 'office' | 'none';

export function previewKind(fileType: unknown): PreviewKind {
  const kind = fileKind(fileType);
  if (kind === 'pdf' || kind === 'image' || kind === 'text' || kind === 'code') return 'document';
  if (kind === 'word' || kind === 'excel' || kind === 'powerpoint') return 'office';
  return 'none';
}

const OFFICE_NAMES: Partial<Record<FileKind, string>> = {
  word: 'Word Document',
  excel: 'Excel Spreadsheet',
  powerpoint: 'PowerPoint Presentation',
};

export function officeName(fileType: unknown): string {
  return OFFICE_NAMES[fileKind(fileType)] ?? 'Office Document';
}

/** The data address of an attachment's bytes. */
export function dataAddress(mimeType: string | undefined, base64: string): string {
  const mime = mimeType && /^[\w.+-]+\/[\w.+-]+$/.test(mimeType) ? mimeType : 'application/octet-stream';
  return `data:${mime};base64,${base64}`;
}

/** The text of Base64 bytes read as UTF-8 (malformed sequences become U+FFFD). */
export function base64Text(base64: string): string {
  try {
    const binary = atob(base64);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return new TextDecoder().decode(bytes);
  } catch {
    return '';
  }
}
