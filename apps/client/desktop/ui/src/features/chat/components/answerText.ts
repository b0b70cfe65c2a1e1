// The text rules shared by every answer component: amounts that must not be
// read as math, which texts are Markdown blocks, the clean-up of answer text
// the service writes, and a smart text's title line.

import { DAY_MS, HOUR_MS, WEEK_MS, formatAgo } from '../../../lib/format';

/** "$5" stays an amount: a "$" before a digit is escaped unless already escaped or doubled. */
export function protectDollars(text: string): string {
  return text.replace(/(?<![\\$])\$(?=\d)/g, '\\$');
}

const BLOCK_MARKERS = [
  /^[ \t]*(?:\d+\.|[-*+])\s/m, // list line
  /^#{1,6}\s/m, // heading
  /```/, // fenced code
  /^> /m, // quote
  /^(?:---|\*\*\*|___)[ \t]*$/m, // rule
];

/** Only web and mail addresses survive as link targets; anything else leaves no link. */
export function safeUrl(url: string): string {
  const trimmed = url.trim();
  return /^(?:https?:\/\/|mailto:)/i.test(trimmed) ? trimmed : '';
}

/** Whether a text is drawn as a Markdown block rather than inline. */
export function readsAsMarkdownBlock(text: string): boolean {
  return BLOCK_MARKERS.some((marker) => marker.test(text));
}

/** The clean-up of smart text and section content, in its fixed order. */
export function normaliseAnswerText(input: string): string {
  let text = protectDollars(input);
  text = text.replace(/#+[ \t]*OUTPUT\s*\(JSON only\)\s*/i, '');
  text = text.replace(/\\n/g, '\n');
  text = text.replace(/\\{1,2}\*/g, '*');
  text = text.replace(/^\*[ \t]{2,}/gm, '- ');
  text = text.replace(/^\*\*([^*\n]+)\*\*[ \t]*$/gm, (line, bold: string) => (bold.trim().length < 30 && bold.trim().endsWith(':') ? line : `## ${bold}`));
  text = text.replace(/^\*\*([^*\n]+)\*\*[ \t]*(—|-|\||:)[ \t]*(\S[^\n]*)$/gm, (_line, bold: string, separator: string, rest: string) => `## ${bold} ${separator} ${rest}`);
  text = text.replace(/^\*\*([^*\n]{1,40}:)\*\*\s*/gm, (_label, label: string) => `- **${label}** `);
  text = text.replace(/([^\n])\n(?=- )/g, '$1\n\n');
  return text;
}

/** A smart text's title (a heading or bold-only first line) and the rest. */
export function splitTitle(text: string): { title?: string; body: string } {
  const end = text.indexOf('\n');
  const first = end < 0 ? text : text.slice(0, end);
  const rest = end < 0 ? '' : text.slice(end + 1);
  const heading = /^#{1,6}[ \t]+(\S.*)$/.exec(first.trim());
  const bold = /^\*\*([^*]+)\*\*$/.exec(first.trim());
  const title = heading?.[1] ?? bold?.[1];
  if (title === undefined) return { body: text };
  return { title: title.trim(), body: rest.replace(/^\n+/, '') };
}

/**
 * An answer's first line as a screen reader should hear it: the first line
 * that holds words, without Markdown's marks (heading, list, quote, emphasis,
 * code ticks; a link reads as its text), at most `limit` characters.
 */
export function spokenFirstLine(answer: string, limit = 200): string {
  for (const raw of answer.replace(/\\n/g, '\n').split('\n')) {
    if (/^\s*(?:```|~~~)/.test(raw)) continue;
    const line = raw
      .replace(/^\s*(?:#{1,6}\s+|>\s*|[-*+]\s+(?:\[[ xX]\]\s+)?|\d+\.\s+)/, '')
      .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/(\*\*|__|\*|_|`+|~~)(?=\S)([^\n]*?\S)\1/g, '$2')
      .replace(/^(?:---+|\*\*\*+|___+|\|[-:| ]+\|)$/, '')
      .trim();
    if (line === '' || !/[\p{L}\p{N}]/u.test(line)) continue;
    return line.length > limit ? `${line.slice(0, limit - 1).trimEnd()}…` : line;
  }
  return '';
}

/** Age of a context item: now, minutes, hours, days, weeks below five, then months. */
export function formatAge(timestampMs: number, nowMs: number = Date.now()): string {
  return (
    formatAgo(timestampMs, nowMs, {
      moments: 'now',
      bare: true,
      units: [
        ['minute', HOUR_MS],
        ['hour', DAY_MS],
        ['day', WEEK_MS],
        ['week', 5 * WEEK_MS],
        ['month', Infinity],
      ],
    }) ?? 'now'
  );
}

/** A file name cut to `limit` characters, keeping its extension. */
export function shortenFileName(name: string, limit = 24): string {
  if (name.length <= limit) return name;
  const dot = name.lastIndexOf('.');
  const extension = dot > 0 ? name.slice(dot) : '';
  const keep = limit - 3 - extension.length;
  if (extension.length > 1 && keep > 0) return `${name.slice(0, keep)}...${extension}`;
  return `${name.slice(0, limit - 3)}...`;
}

export type FileKind = 'pdf' | 'image' | 'text' | 'code' | 'word' | 'excel' | 'powerpoint' | 'unknown';

const FILE_KINDS = new Set<FileKind>(['pdf', 'image', 'text', 'code', 'word', 'excel', 'powerpoint', 'unknown']);

export function fileKind(fileType: unknown): FileKind {
  return typeof fileType === 'string' && FILE_KINDS.has(fileType as FileKind) ? (fileType as FileKind) : 'unknown';
}

const LEGACY_KINDS: Record<string, FileKind> = { document: 'text', spreadsheet: 'excel', image: 'image', code: 'code', presentation: 'powerpoint' };

export interface PromptAttachment {
  id: string;
  originalFilename: string;
  mimeType: string;
  sizeBytes: number;
  fileType: FileKind;
}

/** An attachment of a prompt, from a current record or an older {name, type, size}. */
export function toPromptAttachment(raw: unknown, index: number): PromptAttachment | null {
  if (raw === null || typeof raw !== 'object') return null;
  const record = raw as Record<string, unknown>;
  if (typeof record.id === 'string') {
    return {
      id: record.id,
      originalFilename: typeof record.originalFilename === 'string' ? record.originalFilename : record.id,
      mimeType: typeof record.mimeType === 'string' ? record.mimeType : 'application/octet-stream',
      sizeBytes: typeof record.sizeBytes === 'number' ? record.sizeBytes : 0,
      fileType: fileKind(record.fileType),
    };
  }
  if (typeof record.name !== 'string') return null;
  return {
    id: `legacy-${index}-${record.name}`,
    originalFilename: record.name,
    mimeType: 'application/octet-stream',
    sizeBytes: typeof record.size === 'number' ? record.size : 0,
    fileType: LEGACY_KINDS[String(record.type)] ?? 'unknown',
  };
}

type SortValue = unknown;

/** Rows sorted on a copy by one column; absent and null values last both ways. */
export function sortRows<T extends Record<string, SortValue>>(rows: T[], key: string | null, direction: 'asc' | 'desc'): T[] {
  if (key === null) return rows;
  const collator = new Intl.Collator(undefined, { numeric: true });
  const indexed = rows.map((row, index) => ({ row, index }));
  indexed.sort((a, b) => {
    const left = a.row[key];
    const right = b.row[key];
    const leftMissing = left === undefined || left === null;
    const rightMissing = right === undefined || right === null;
    if (leftMissing || rightMissing) {
      if (leftMissing && rightMissing) return a.index - b.index;
      return leftMissing ? 1 : -1;
    }
    const order = collator.compare(String(left), String(right));
    if (order !== 0) return direction === 'asc' ? order : -order;
    return a.index - b.index;
  });
  return indexed.map((entry) => entry.row);
}
