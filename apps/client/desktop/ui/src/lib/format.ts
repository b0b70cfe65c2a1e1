// The interface's one size formatter and one relative-time formatter, on the
// platform's Intl. Each place keeps its own wording (where it cuts to a larger
// unit, what it says for "moments ago"); the arithmetic and the words for
// numbers and units are here.

const KB = 1024;
const MB = 1024 * KB;
const GB = 1024 * MB;

const decimals = new Map<number, Intl.NumberFormat>();
function fixed(value: number, digits: number): string {
  let format = decimals.get(digits);
  if (!format) {
    format = new Intl.NumberFormat('en', { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
    decimals.set(digits, format);
  }
  return format.format(value);
}

export type SizeUnit = 'KB' | 'MB' | 'GB';

export interface SizeStyle {
  /** Digits after the point for a size shown in `unit` (whole bytes have none). */
  digits(unit: SizeUnit, value: number): number;
  /** The largest unit used. */
  largest: SizeUnit;
}

const ONE_DECIMAL: SizeStyle = { digits: () => 1, largest: 'MB' };

/** A byte count as "512 B", "1.5 KB", "2.0 MB" (by default), with 1024 bytes to the kilobyte. */
export function formatBytes(bytes: number, style: SizeStyle = ONE_DECIMAL): string {
  const value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (value < KB) return `${fixed(value, 0)} B`;
  const unit: SizeUnit = value < MB || style.largest === 'KB' ? 'KB' : value < GB || style.largest === 'MB' ? 'MB' : 'GB';
  const scaled = value / { KB, MB, GB }[unit];
  return `${fixed(scaled, style.digits(unit, scaled))} ${unit}`;
}

export type TimeUnit = 'minute' | 'hour' | 'day' | 'week' | 'month';

const UNIT_MS: Record<TimeUnit, number> = {
  minute: 60_000,
  hour: 3_600_000,
  day: 86_400_000,
  week: 7 * 86_400_000,
  month: 30 * 86_400_000,
};

export interface AgoStyle {
  /** What is said for less than one of the first unit. */
  moments: string;
  /** The units used, smallest first, each with the age (in ms) from which the next one takes over. */
  units: ReadonlyArray<readonly [TimeUnit, number]>;
  /** "5m ago" (default) or just "5m". */
  bare?: boolean;
}

const narrow = new Intl.RelativeTimeFormat('en', { style: 'narrow', numeric: 'always' });

/**
 * How long ago `at` was: "5m ago", "3h ago", "2d ago"…, or the style's word
 * for moments; null when the age is past the style's last unit.
 */
export function formatAgo(at: number, now: number, style: AgoStyle): string | null {
  const age = Math.max(0, now - at);
  if (!Number.isFinite(age)) return null;
  const [first] = style.units;
  if (!first || age < UNIT_MS[first[0]]) return style.moments;
  for (const [unit, until] of style.units) {
    if (age >= until) continue;
    const text = narrow.format(-Math.floor(age / UNIT_MS[unit]), unit);
    return style.bare ? text.replace(/\s*ago$/, '') : text;
  }
  return null;
}

export const MINUTE_MS = UNIT_MS.minute;
export const HOUR_MS = UNIT_MS.hour;
export const DAY_MS = UNIT_MS.day;
export const WEEK_MS = UNIT_MS.week;
