import { describe, expect, it } from 'vitest';
import { Text } from '@codemirror/state';
import { draftDirection } from './LargeDraftEditor';

describe('the direction of a long draft', () => {
  // Like dir="auto" on a text area: the first letter decides, figures and
  // punctuation do not, and the letter may lie far into the draft.
  it.each([
    ['Hebrew first', ['שלום and then English'], 'rtl'],
    ['English first', ['hello, then שלום'], 'ltr'],
    ['Arabic after figures and punctuation', ['1234 — (مرحبا) world'], 'rtl'],
    ['the first letter on a later line', ['', '42.', 'مرحبا'], 'rtl'],
    ['the first letter past many chunks of figures', [...Array.from({ length: 2_000 }, () => '0123456789 '), 'שלום'], 'rtl'],
    ['no letter at all', ['12 + 30 = 42', '!!!'], 'ltr'],
    ['empty', [''], 'ltr'],
  ])('%s', (_name, lines, direction) => {
    expect(draftDirection(Text.of(lines))).toBe(direction);
  });
});
