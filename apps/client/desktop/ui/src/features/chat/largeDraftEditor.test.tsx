import { createRef, type Ref } from 'react';
import { describe, expect, it } from 'vitest';
import { EditorState, Text, type ChangeSpec } from '@codemirror/state';
import { render } from '@testing-library/react';
import LargeDraftEditor, {
  firstLetter,
  firstLetterAfter,
  hasLongLine,
  hasLongLineAfter,
  isBlank,
  LONGEST_WRAPPED_LINE,
  type LargeDraftEditorProps,
  type LargeDraftHandle,
} from './LargeDraftEditor';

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
    expect(firstLetter(Text.of(lines)).direction).toBe(direction);
  });
});

describe('whether a long draft is blank', () => {
  // Told on every key in place of the text; it must agree with trim(), which
  // the text area's draft is judged by, white space of every kind included.
  it.each([
    ['empty', ['']],
    ['spaces and empty lines', ['   ', '', '\t ']],
    ['no-break, ideographic and line-separator spaces, a byte-order mark', ['\u00a0\u3000\u2028\ufeff']],
    ['a word after many blank lines', [...Array.from({ length: 2_000 }, () => '  '), 'word']],
    ['a word on one long line', [`${' '.repeat(30_000)}x${' '.repeat(30_000)}`]],
    ['a zero-width space, which is no white space', ['\u200b']],
  ])('%s', (_name, lines) => {
    expect(isBlank(Text.of(lines))).toBe(lines.join('\n').trim() === '');
  });
});

describe('the first letter of a long draft as it is edited', () => {
  // Kept up to date change by change instead of read anew on every key; it
  // must always be where reading the whole draft would find it.
  const long = 'x'.repeat(30_000);
  it.each<[string, string, ChangeSpec | ChangeSpec[]]>([
    ['a key at the end', long, { from: long.length, insert: 'a' }],
    ['a key just after the first letter', 'x' + long, { from: 1, insert: 'ש' }],
    ['a letter put before the first one', '12 ' + long, { from: 0, insert: 'שלום ' }],
    ['a letter put just before the first one', '12 x', { from: 3, insert: 'ש' }],
    ['the first letter deleted', 'ש' + long, { from: 0, to: 1 }],
    ['the first letter replaced', '42 שלום', { from: 3, to: 7, insert: 'hello' }],
    ['the only letters deleted', '42 abc 7', { from: 3, to: 6 }],
    ['figures added to a draft without letters', '42', { from: 2, insert: ' + 7' }],
    ['a letter typed into a draft without letters', '42 + 7', { from: 2, insert: ' מ' }],
    [
      'letters put in two places of a draft without letters',
      '1234',
      [
        { from: 3, insert: 'b' },
        { from: 1, insert: 'א' },
      ],
    ],
    ['text put on a later line of a draft without letters', '1\n2\n3', { from: 5, insert: 'مرحبا' }],
    ['all of it replaced', 'שלום ' + long, { from: 0, to: long.length + 5, insert: 'hello' }],
  ])('%s', (_name, draft, change) => {
    const before = EditorState.create({ doc: draft });
    const transaction = before.update({ changes: change });
    const kept = firstLetterAfter(firstLetter(before.doc), transaction.changes, transaction.newDoc);
    expect(kept).toEqual(firstLetter(transaction.newDoc));
  });

  it('keeps its answer without reading the draft when a key lands after the first letter', () => {
    const before = EditorState.create({ doc: 'hello ' + long });
    const previous = firstLetter(before.doc);
    const transaction = before.update({ changes: { from: before.doc.length, insert: 'a' } });
    expect(firstLetterAfter(previous, transaction.changes, transaction.newDoc)).toBe(previous);
  });
});

describe('which lines of a long draft wrap', () => {
  // Kept up to date change by change; it must always say what reading every
  // line of the draft would.
  const limit = LONGEST_WRAPPED_LINE;
  const prose = Array.from({ length: 300 }, (_, i) => `Line ${i} of the draft, written as prose.`).join('\n');
  const long = 'x'.repeat(limit);
  it.each<[string, string, ChangeSpec | ChangeSpec[]]>([
    ['a key at the end of a long line', long, { from: limit, insert: 'a' }],
    ['a line typed up to the limit', 'x'.repeat(limit - 1), { from: limit - 1, insert: 'x' }],
    ['a long line cut below the limit', long, { from: 0, to: 1 }],
    ['a long line broken in two', long, { from: limit / 2, insert: '\n' }],
    ['two lines joined into a long one', `${'x'.repeat(limit / 2)}\n${'y'.repeat(limit / 2)}`, { from: limit / 2, to: limit / 2 + 1 }],
    ['a long line pasted into prose', prose, { from: 50, insert: `\n${long}\n` }],
    ['prose edited before a long line', `${prose}\n${long}`, { from: 10, insert: 'word ' }],
    ['a long line deleted from prose', `${prose}\n${long}\nend`, { from: prose.length, to: prose.length + limit + 1 }],
    [
      'a long line edited in two places',
      `a\n${long}\nb`,
      [
        { from: 0, insert: 'c' },
        { from: 5, to: 9 },
      ],
    ],
    [
      'prose edited',
      prose,
      [
        { from: 0, insert: 'Dear Ada,\n' },
        { from: prose.length, insert: '\nThanks' },
      ],
    ],
  ])('%s', (_name, draft, change) => {
    const before = EditorState.create({ doc: draft });
    const transaction = before.update({ changes: change });
    expect(hasLongLineAfter(hasLongLine(before.doc), transaction.changes, transaction.newDoc)).toBe(hasLongLine(transaction.newDoc));
  });

  const editor = (value: string, handle?: Ref<LargeDraftHandle>) => {
    const props: LargeDraftEditorProps = {
      value,
      handle,
      selection: { anchor: 0, head: 0 },
      takeFocus: false,
      readOnly: false,
      tabIndex: 0,
      onChange: () => {},
      onEnter: () => {},
      onFocus: () => {},
      onBlur: () => {},
    };
    return <LargeDraftEditor {...props} />;
  };
  const wraps = (container: HTMLElement) => container.querySelector('.cm-content')?.classList.contains('cm-lineWrapping');

  it.each([
    ['prose', prose, true],
    ['one line of 100,000 characters', 'x'.repeat(100_000), false],
    ['prose around a long line', `${prose}\n${long}\n${prose}`, false],
    ['right-to-left text with a long line', `שלום ${'א'.repeat(100_000)}`, true],
  ])('the editor wraps %s: %s', (_name, draft, wrapped) => {
    const { container, unmount } = render(editor(draft));
    expect(wraps(container)).toBe(wrapped);
    unmount();
  });

  it('stops wrapping when a long line comes in, and wraps again when it goes; the draft set is the one read back', () => {
    const handle = createRef<LargeDraftHandle>();
    const { container, unmount } = render(editor(prose, handle));
    expect(wraps(container)).toBe(true);
    let shape = handle.current!.replace(`${prose}\n${long}`);
    expect(wraps(container)).toBe(false);
    expect(shape).toEqual({ length: prose.length + 1 + long.length, blank: false });
    expect(handle.current!.text()).toBe(`${prose}\n${long}`);
    expect(handle.current!.selection()).toEqual({ anchor: shape.length, head: shape.length });
    shape = handle.current!.replace(prose);
    expect(shape).toEqual({ length: prose.length, blank: false });
    expect(wraps(container)).toBe(true);
    expect(handle.current!.text()).toBe(prose);
    expect(handle.current!.replace('')).toEqual({ length: 0, blank: true });
    unmount();
  });
});
