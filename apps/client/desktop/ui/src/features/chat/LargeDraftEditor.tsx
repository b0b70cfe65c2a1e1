// The prompt's editor for a long draft. A text area lays out the whole
// paragraph being edited on every key, so a key's cost grows with the length
// of the draft's longest line; this editor keeps only the part in sight (and
// a margin around it) in the page, so a key costs the same at any length. It
// is loaded only when a draft grows long, and behaves as the text area does:
// Enter sends, Shift+Enter starts a new line, pasting takes plain text, text
// being composed is never sent, the direction follows the text, and the field
// is named "Prompt".

import { useEffect, useImperativeHandle, useRef, type Ref } from 'react';
import { history, historyKeymap, standardKeymap } from '@codemirror/commands';
import { Compartment, EditorSelection, EditorState, Prec, StateField, type ChangeSet, type Text } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';

/** A caret or selection in the draft, in UTF-16 offsets as a text area gives them. */
export interface DraftSelection {
  anchor: number;
  head: number;
}

/** What the prompt needs of its field, whichever editor it is. */
export interface DraftFieldHandle {
  focus(): void;
  blur(): void;
  hasFocus(): boolean;
  selection(): DraftSelection;
}

/**
 * What the prompt's looks depend on, told on every change in place of the
 * text: reading out a long draft on every key would cost as much as the key.
 */
export interface DraftShape {
  length: number;
  /** Nothing but white space (or nothing at all). */
  blank: boolean;
}

/** The long-draft editor's own handle: its text is read from it when needed, and set through it. */
export interface LargeDraftHandle extends DraftFieldHandle {
  text(): string;
  /** Replaces the draft (the caret goes to its end); not a change by the user. */
  replace(text: string): DraftShape;
}

export interface LargeDraftEditorProps {
  /** The draft it opens with; later it is read and set through the handle. */
  value: string;
  /** Where the caret starts. */
  selection: DraftSelection;
  /** Whether the editor takes the focus as it opens. */
  takeFocus: boolean;
  readOnly: boolean;
  tabIndex: number;
  className?: string;
  /** The user changed the draft. */
  onChange(shape: DraftShape): void;
  onEnter(): void;
  onFocus(): void;
  onBlur(): void;
  handle?: Ref<LargeDraftHandle>;
}

const RIGHT_TO_LEFT =
  /[\p{Script=Hebrew}\p{Script=Arabic}\p{Script=Syriac}\p{Script=Thaana}\p{Script=Nko}\p{Script=Samaritan}\p{Script=Mandaic}\p{Script=Adlam}\p{Script=Hanifi_Rohingya}]/u;

/** Where the draft's first letter is (-1 when it has none), and the direction it gives. */
export interface FirstLetter {
  at: number;
  direction: 'ltr' | 'rtl';
}

const NO_LETTER: FirstLetter = { at: -1, direction: 'ltr' };

/** The first letter of `text` (a part of the draft that starts at `offset`). */
function firstLetterIn(text: string, offset: number): FirstLetter | null {
  const letter = /\p{L}/u.exec(text);
  return letter ? { at: offset + letter.index, direction: RIGHT_TO_LEFT.test(letter[0]) ? 'rtl' : 'ltr' } : null;
}

/**
 * The draft's first letter, read from its start: its direction is the
 * draft's, as dir="auto" gives a text area's. Only the part in sight is in
 * the page, so the page cannot tell it.
 */
export function firstLetter(doc: Text): FirstLetter {
  let offset = 0;
  for (const chunks = doc.iter(); !chunks.next().done; offset += chunks.value.length) {
    const found = firstLetterIn(chunks.value, offset);
    if (found) return found;
  }
  return NO_LETTER;
}

/**
 * The first letter after a change, without reading the whole draft again on
 * every key: a change after the first letter leaves it where it was, and a
 * draft without letters gets its first one from the text put in.
 */
export function firstLetterAfter(previous: FirstLetter, changes: ChangeSet, doc: Text): FirstLetter {
  if (changes.empty) return previous;
  if (previous.at < 0) {
    let found = null as FirstLetter | null;
    changes.iterChanges((_fromA, _toA, fromB, _toB, inserted) => {
      if (found !== null) return;
      const letter = firstLetter(inserted);
      if (letter.at >= 0) found = { at: fromB + letter.at, direction: letter.direction };
    });
    return found ?? previous;
  }
  if (!changes.touchesRange(0, previous.at)) return previous;
  return firstLetter(doc);
}

/** The draft's first letter, kept up to date as the draft changes. */
const firstLetterField = StateField.define<FirstLetter>({
  create: (state) => firstLetter(state.doc),
  update: (value, tr) => (tr.docChanged ? firstLetterAfter(value, tr.changes, tr.newDoc) : value),
});

/** Whether the draft holds nothing but white space, as `trim()` tells it. */
export function isBlank(doc: Text): boolean {
  // A draft with words has one in its first chunk: only a blank draft is read through.
  for (const chunks = doc.iter(); !chunks.next().done;) if (/\S/.test(chunks.value)) return false;
  return true;
}

function shapeOf(doc: Text): DraftShape {
  return { length: doc.length, blank: isBlank(doc) };
}

/**
 * Lines from this length on are not wrapped but scroll sideways. The editor
 * keeps a wrapped line in the page from about 10,000 characters before the
 * caret to as many after it (all of a line under twice that), and the page
 * lays out and shapes all of that again on every key; of a line that is not
 * wrapped it keeps about 2,000 characters on each side of the part in sight.
 * A line this long is data pasted in (a log, an encoded file), not prose.
 */
export const LONGEST_WRAPPED_LINE = 10_000;

/** Whether some line of the draft is too long to wrap. */
export function hasLongLine(doc: Text): boolean {
  for (let number = 1; number <= doc.lines; number++) if (doc.line(number).length >= LONGEST_WRAPPED_LINE) return true;
  return false;
}

/**
 * Whether some line is too long to wrap after a change, reading only the
 * lines the change touched unless a long line may have gone.
 */
export function hasLongLineAfter(previous: boolean, changes: ChangeSet, doc: Text): boolean {
  if (changes.empty) return previous;
  let touched = false;
  changes.iterChangedRanges((_fromA, _toA, fromB, toB) => {
    for (let line = doc.lineAt(fromB); !touched; line = doc.line(line.number + 1)) {
      if (line.length >= LONGEST_WRAPPED_LINE) touched = true;
      if (line.to >= toB) break;
    }
  });
  if (touched) return true;
  return previous && hasLongLine(doc);
}

const longLineField = StateField.define<boolean>({
  create: (state) => hasLongLine(state.doc),
  update: (value, tr) => (tr.docChanged ? hasLongLineAfter(value, tr.changes, tr.newDoc) : value),
});

/**
 * The content's direction, and whether its lines wrap: they do unless one is
 * too long, and always in right-to-left text (which the editor can keep only
 * partly in the page when it wraps).
 */
const directionAndWrapping = EditorView.contentAttributes.compute([firstLetterField, longLineField], (state) => {
  const { direction } = state.field(firstLetterField);
  const attributes: Record<string, string> = { dir: direction };
  if (direction === 'rtl' || !state.field(longLineField)) attributes.class = 'cm-lineWrapping';
  return attributes;
});

function contentAttributes(readOnly: boolean, tabIndex: number) {
  return EditorView.contentAttributes.of({
    'aria-label': 'Prompt',
    tabindex: String(tabIndex),
    ...(readOnly ? { 'aria-disabled': 'true' } : {}),
  });
}

// The field looks like the text area it stands in for: the page's font, no
// frame of its own, and the text area's full height (a long draft always
// fills it).
const look = EditorView.theme({
  '&': { height: '200px', fontSize: 'inherit' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { fontFamily: 'inherit', lineHeight: 'inherit', overflow: 'auto' },
  '.cm-content': { padding: '0' },
  '.cm-line': { padding: '0' },
});

export default function LargeDraftEditor(props: LargeDraftEditorProps) {
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const latest = useRef(props);
  latest.current = props;
  // Set while a draft is put in through the handle: the editor reports only the user's changes.
  const applying = useRef(false);
  const settings = useRef(new Compartment());

  useImperativeHandle(
    props.handle,
    () => ({
      focus: () => view.current?.focus(),
      blur: () => view.current?.contentDOM.blur(),
      hasFocus: () => view.current?.hasFocus ?? false,
      selection: () => {
        const main = view.current?.state.selection.main;
        return main ? { anchor: main.anchor, head: main.head } : { anchor: 0, head: 0 };
      },
      text: () => view.current?.state.doc.toString() ?? latest.current.value,
      replace: (text) => {
        const editor = view.current;
        if (!editor) return { length: text.length, blank: text.trim() === '' };
        if (editor.state.doc.toString() !== text) {
          applying.current = true;
          try {
            editor.dispatch({
              changes: { from: 0, to: editor.state.doc.length, insert: text },
              selection: EditorSelection.cursor(text.length),
              scrollIntoView: true,
            });
          } finally {
            applying.current = false;
          }
        }
        return shapeOf(editor.state.doc);
      },
    }),
    [],
  );

  // Made once; later values and settings reach it through the effects below.
  useEffect(() => {
    const initial = latest.current;
    const length = initial.value.length;
    const clamp = (offset: number) => Math.max(0, Math.min(offset, length));
    const editor = new EditorView({
      parent: host.current!,
      state: EditorState.create({
        doc: initial.value,
        selection: EditorSelection.single(clamp(initial.selection.anchor), clamp(initial.selection.head)),
        extensions: [
          Prec.highest(
            keymap.of([
              {
                key: 'Enter',
                run: (target) => {
                  // A key that ends a composition belongs to the composition.
                  if (target.composing) return false;
                  latest.current.onEnter();
                  return true;
                },
              },
              {
                key: 'Shift-Enter',
                run: (target) => {
                  if (target.state.readOnly) return false;
                  target.dispatch(target.state.replaceSelection('\n'), { scrollIntoView: true, userEvent: 'input' });
                  return true;
                },
              },
            ]),
          ),
          history(),
          keymap.of([...standardKeymap, ...historyKeymap]),
          firstLetterField,
          longLineField,
          directionAndWrapping,
          look,
          settings.current.of([EditorState.readOnly.of(initial.readOnly), contentAttributes(initial.readOnly, initial.tabIndex)]),
          EditorView.updateListener.of((update) => {
            if (update.docChanged && !applying.current) latest.current.onChange(shapeOf(update.state.doc));
          }),
          EditorView.domEventHandlers({
            focus: () => latest.current.onFocus(),
            blur: () => latest.current.onBlur(),
          }),
        ],
      }),
    });
    view.current = editor;
    if (initial.takeFocus) editor.focus();
    editor.dispatch({ effects: EditorView.scrollIntoView(editor.state.selection.main.head, { y: 'nearest' }) });
    return () => {
      view.current = null;
      editor.destroy();
    };
  }, []);

  useEffect(() => {
    view.current?.dispatch({ effects: settings.current.reconfigure([EditorState.readOnly.of(props.readOnly), contentAttributes(props.readOnly, props.tabIndex)]) });
  }, [props.readOnly, props.tabIndex]);

  return <div ref={host} data-testid="large-draft-editor" className={props.className} />;
}
