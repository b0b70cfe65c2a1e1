import { describe, expect, it } from 'vitest';
import { nextStatus, statusLine, type WidgetStatus } from './useWidgetStatus';
import { storedCorner } from './Widget';

describe('the widget status', () => {
  const extracting: WidgetStatus = { status: 'extracting', activeApp: 'Editor', contentChars: null };
  it.each([
    [{ status: 'focus_changed', app_name: 'Mail' }, extracting],
    [
      { status: 'extracting', app_name: null },
      { status: 'extracting', activeApp: null, contentChars: null },
    ],
    [
      { status: 'extracted', app_name: 'Notes', content_chars: 12 },
      { status: 'extracting', activeApp: 'Notes', contentChars: 12 },
    ],
    [{ status: 'paused' }, { status: 'paused', activeApp: null, contentChars: null }],
    [{ status: 'idle' }, { status: 'idle', activeApp: null, contentChars: null }],
    [
      { status: 'unknown', app_name: 'X' },
      { status: 'idle', activeApp: 'X', contentChars: null },
    ],
  ])('%j after extracting gives %j', (payload, next) => {
    expect(nextStatus(extracting, payload)).toEqual(next);
  });

  it('logs each status with its own line', () => {
    const at = new Date(2025, 0, 1, 9, 30);
    const time = at.toLocaleTimeString();
    expect(statusLine({ status: 'extracted', app_name: 'Notes', content_chars: 12 }, at)).toBe(`[Widget] ${time} ✅ Extracted: Notes (12 chars)`);
    expect(statusLine({ status: 'focus_changed' }, at)).toBe(`[Widget] ${time} 🔄 Focus changed to: unknown`);
    expect(statusLine({ status: 'other', app_name: 'A' }, at)).toBe(`[Widget] ${time} 📡 other: A`);
  });

  it.each([
    ['"top-right"', 'top-right'],
    ['top-right', 'top-right'],
    ['null', undefined],
    ['4', undefined],
    [null, undefined],
    [4, undefined],
  ])('the stored corner in the answer %j is %j', (answer, corner) => {
    expect(storedCorner(answer)).toBe(corner);
  });
});
