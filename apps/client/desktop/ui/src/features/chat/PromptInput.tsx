// The floating prompt input of the canvas: closed, a strip along the bottom
// of the window; open, a panel with the toolbar, the draft attachments, the
// context review and the text area. It opens when the user points into the
// strip, types anywhere on the page, drags files over the window, asks to
// explain selected text or when a context review starts.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type ComponentType, type ReactNode } from 'react';
import { flushSync } from 'react-dom';
import { errorText, invoke } from '../../bridge/native';
import { ArrowUpIcon, GlobeIcon, PaperclipIcon, PlugIcon, SpinnerIcon, SquareIcon, XIcon } from '../../ui/icons';
import { trackEvent } from '../../services/analytics/telemetry';
import { useDraftAttachments, useWebContext } from './session/chatSwitches';
import { showToast } from '../../stores/toastStore';
import { chipName, chipTint, extensionBadge, formatSize } from './attachmentFormat';
import { useAttachmentViewers } from './attachmentViewers';
import { fileKind } from './components/answerText';
import { FileTypeIcon } from './components/UserPrompt';
import { subscribeExplain } from './explainChannel';
import { listenFileDrops, RecentDrops } from './fileDrop';
import type { AttachmentRecord } from './types';
import type { DraftSelection, DraftShape, LargeDraftEditorProps, LargeDraftHandle } from './LargeDraftEditor';

export const AUTO_HIDE_MS = 15_000;

export const ATTACH_FILTERS = [
  { name: 'Supported Files', extensions: ['pdf', 'png', 'jpg', 'jpeg', 'gif', 'webp', 'txt', 'md', 'csv', 'json', 'docx', 'xlsx', 'pptx'] },
  { name: 'PDF Documents', extensions: ['pdf'] },
  { name: 'Images', extensions: ['png', 'jpg', 'jpeg', 'gif', 'webp'] },
  { name: 'Text Files', extensions: ['txt', 'md', 'csv', 'json'] },
  { name: 'Office Documents', extensions: ['docx', 'xlsx', 'pptx'] },
];

/**
 * From this length on the draft is edited in the editor that lays out only
 * the part in sight (a text area's key costs grow with the length of the line
 * being edited); under the lower one it goes back to the text area. The gap
 * keeps a draft near the limit from moving back and forth.
 */
export const LARGE_DRAFT = 20_000;
export const SMALL_DRAFT = 10_000;

let largeEditor: Promise<ComponentType<LargeDraftEditorProps>> | undefined;

/** The long-draft editor, loaded the first time a draft grows long. */
function loadLargeEditor(): Promise<ComponentType<LargeDraftEditorProps>> {
  if (largeEditor === undefined) {
    const loading = import('./LargeDraftEditor').then((module) => module.default);
    // A failed load is tried again by the next long draft.
    loading.catch(() => {
      if (largeEditor === loading) largeEditor = undefined;
    });
    largeEditor = loading;
  }
  return largeEditor;
}

/** The long-draft editor in use, and where it takes over from the text area. */
interface LargeDraft {
  Editor: ComponentType<LargeDraftEditorProps>;
  selection: DraftSelection;
  focused: boolean;
}

function textareaSelection(area: HTMLTextAreaElement): DraftSelection {
  const backward = area.selectionDirection === 'backward';
  return { anchor: backward ? area.selectionEnd : area.selectionStart, head: backward ? area.selectionStart : area.selectionEnd };
}

/** What a submission came to, as far as the input cares. */
export interface InputSubmitOutcome {
  /** A context review started: the text stays for it. */
  contextReview?: boolean;
  /** Neither stored nor sent: the text comes back. */
  notSent?: boolean;
}

export interface PromptInputProps {
  isStreaming: boolean;
  isOnline: boolean;
  reviewShown: boolean;
  /** The prompt held by the context review. */
  reviewPrompt: string | null;
  reviewChunkCount: number;
  reviewPanel?: ReactNode;
  onSubmit(text: string): Promise<InputSubmitOutcome>;
  onApprove(text: string): Promise<unknown>;
  onAbort(): void;
  /** Typing and pasting warm the retrieval service. */
  onActivity?(): void;
}

/** Whether a key pressed with the focus here belongs to that element. */
function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image'].includes(target.type);
  }
  return target.closest('[data-prompt-edit]') !== null;
}

function isPrintable(event: KeyboardEvent): boolean {
  if ([...event.key].length !== 1 || event.metaKey || event.ctrlKey || event.altKey) return false;
  // Space still presses a focused button or link.
  const target = event.target;
  if (event.key === ' ' && target instanceof HTMLElement && target.closest('button, a[href], summary, [role="button"], [role="menuitem"], [role="option"]')) return false;
  return true;
}

async function addFromPath(path: string): Promise<AttachmentRecord> {
  const record = await invoke<AttachmentRecord>('add_attachment_from_path', { filePath: path });
  useDraftAttachments.getState().addDraftAttachment(record);
  return record;
}

// The toolbar and the chips do not change with the draft: a key re-renders
// neither.
const InputToolbar = memo(function InputToolbar({ isOnline }: { isOnline: boolean }) {
  const choosing = useRef(false);
  const web = useWebContext();
  const attach = async () => {
    if (choosing.current) return;
    choosing.current = true;
    try {
      const chosen = await invoke<string | string[] | null>('plugin:dialog|open', { options: { multiple: false, filters: ATTACH_FILTERS } });
      const path = Array.isArray(chosen) ? chosen[0] : chosen;
      if (typeof path === 'string' && path !== '') await addFromPath(path);
    } catch (error) {
      console.error('[InputToolbar] Error selecting attachment:', errorText(error));
    } finally {
      choosing.current = false;
    }
  };
  const button = 'inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs transition-colors';
  return (
    <div role="toolbar" aria-label="Input toolbar" className="mb-2 flex items-center gap-2">
      <button type="button" aria-label="Attach" className={`${button} bg-background hover:bg-muted`} onClick={() => void attach()}>
        <PaperclipIcon />
        <span className="hidden sm:inline">Attach</span>
      </button>
      <button
        type="button"
        aria-label="MCP"
        aria-pressed={false}
        className={`${button} border-dashed bg-background text-muted-foreground`}
        onClick={() => showToast('Coming soon', { description: 'MCP tool-calling is coming soon.' })}
      >
        <PlugIcon />
        <span className="hidden sm:inline">MCP</span>
      </button>
      <button
        type="button"
        aria-label="Web"
        aria-pressed={web.enabled}
        className={`${button} ${web.enabled ? 'border-primary bg-primary/10 text-primary' : 'bg-background hover:bg-muted'}`}
        onClick={() => web.toggle()}
      >
        <GlobeIcon />
        <span className="hidden sm:inline">Web</span>
      </button>
      {!isOnline && (
        <span role="status" className="ml-auto inline-flex items-center gap-1.5 rounded-full border border-warning/40 px-2 py-0.5 text-xs font-medium text-warning">
          <span aria-hidden="true" className="h-1.5 w-1.5 animate-pulse rounded-full bg-warning" />
          Offline
        </span>
      )}
    </div>
  );
});

const DraftChips = memo(function DraftChips() {
  const drafts = useDraftAttachments((store) => store.draftAttachments);
  if (drafts.length === 0) return <ul aria-label="Draft attachments" className="hidden" />;
  const remove = async (draft: AttachmentRecord) => {
    try {
      await invoke('delete_draft_attachment', { attachmentId: draft.id });
      useDraftAttachments.getState().removeDraftAttachment(draft.id);
    } catch (error) {
      console.error('[CanvasInput] Failed to delete draft attachment:', errorText(error));
    }
  };
  const preview = (draft: AttachmentRecord) => {
    trackEvent('Attachment Previewed', { file_type: fileKind(draft.fileType) });
    void useAttachmentViewers.getState().openPreview(draft.id);
  };
  return (
    <ul aria-label="Draft attachments" className="mb-2 flex flex-wrap gap-2">
      {drafts.map((draft) => {
        const name = draft.originalFilename ?? draft.id;
        const badge = extensionBadge(name);
        return (
          <li key={draft.id} title={name} data-testid="draft-chip" className={`relative flex items-center gap-2 rounded-lg border py-1.5 pl-1.5 pr-7 ${chipTint(draft.fileType)}`}>
            <span
              role="button"
              tabIndex={0}
              className="flex cursor-pointer items-center gap-2"
              onClick={() => preview(draft)}
              onKeyDown={(event) => {
                if (event.key === 'Enter' || event.key === ' ') {
                  event.preventDefault();
                  preview(draft);
                }
              }}
            >
              {/* Named by the whole file name; the shortened name, badge and size are for the eye. */}
              <span className="sr-only">{`Preview ${name}`}</span>
              <span aria-hidden="true" className="inline-flex h-8 w-8 items-center justify-center rounded-md bg-background/80">
                <FileTypeIcon kind={fileKind(draft.fileType)} />
              </span>
              <span aria-hidden="true" className="flex flex-col text-left leading-tight">
                <span className="text-xs font-medium" data-name="">
                  {chipName(name)}
                </span>
                <span className="flex items-center gap-1 text-[10px] text-muted-foreground">
                  {badge && (
                    <span className="rounded bg-background/80 px-1 font-semibold" data-badge="">
                      {badge}
                    </span>
                  )}
                  <span data-size="">{formatSize(draft.sizeBytes ?? 0)}</span>
                </span>
              </span>
            </span>
            <button type="button" aria-label={`Remove ${name}`} className="absolute right-1 top-1 rounded p-0.5 hover:bg-background/80" onClick={() => void remove(draft)}>
              <XIcon width={12} height={12} />
            </button>
          </li>
        );
      })}
    </ul>
  );
});

export function PromptInput(props: PromptInputProps) {
  const { isStreaming, isOnline, reviewShown } = props;
  const [open, setOpen] = useState(false);
  // The draft while the text area holds it. The long-draft editor keeps its
  // own, read from it when needed: a key there changes only what the input's
  // looks depend on (whether the draft is blank, whether it is short enough
  // to go back to the text area), so a key rarely re-renders the input.
  const [text, setText] = useState('');
  const [largeShape, setLargeShape] = useState<{ blank: boolean; short: boolean }>({ blank: false, short: false });
  const [preparing, setPreparing] = useState(false);
  const [dragging, setDragging] = useState(false);
  const textarea = useRef<HTMLTextAreaElement>(null);
  // A long draft is edited in its own editor instead of the text area.
  const [large, setLarge] = useState<LargeDraft | null>(null);
  const largeRef = useRef(large);
  largeRef.current = large;
  const largeField = useRef<LargeDraftHandle>(null);
  // Where the text area takes over again from the long-draft editor.
  const handBack = useRef<{ selection: DraftSelection; focused: boolean } | null>(null);
  const hideTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const latest = useRef(props);
  latest.current = props;
  const textRef = useRef(text);
  textRef.current = text;
  const openRef = useRef(open);
  openRef.current = open;
  const submissions = useRef(0);

  /** The draft as it stands, in whichever field it is edited. */
  const draftNow = useCallback(() => largeField.current?.text() ?? textRef.current, []);
  const takeShape = useCallback((shape: DraftShape) => {
    const blank = shape.blank;
    const short = shape.length < SMALL_DRAFT;
    // The same shape again renders nothing.
    setLargeShape((current) => (current.blank === blank && current.short === short ? current : { blank, short }));
  }, []);
  /** Sets the draft from outside the field (text added from elsewhere, a sent or returned prompt). */
  const writeDraft = useCallback(
    (next: string | ((current: string) => string)) => {
      const field = largeField.current;
      if (field) takeShape(field.replace(typeof next === 'function' ? next(field.text()) : next));
      else setText(next);
    },
    [takeShape],
  );

  const disabled = !isOnline || isStreaming || preparing;

  /** The field the draft is edited in, whichever it is now. */
  const focusField = useCallback(() => {
    if (largeField.current) largeField.current.focus();
    else textarea.current?.focus();
  }, []);
  const fieldHasFocus = useCallback(() => {
    if (largeField.current) return largeField.current.hasFocus();
    return textarea.current !== null && document.activeElement === textarea.current;
  }, []);

  const cancelAutoHide = useCallback(() => {
    if (hideTimer.current !== undefined) clearTimeout(hideTimer.current);
    hideTimer.current = undefined;
  }, []);
  const close = useCallback(() => {
    cancelAutoHide();
    setOpen(false);
    if (largeField.current) {
      if (largeField.current.hasFocus()) largeField.current.blur();
    } else if (textarea.current && document.activeElement === textarea.current) textarea.current.blur();
  }, [cancelAutoHide]);
  const startAutoHide = useCallback(() => {
    cancelAutoHide();
    hideTimer.current = setTimeout(() => {
      hideTimer.current = undefined;
      // A field that holds the focus stays: closing would drop the keyboard user's place.
      if (fieldHasFocus()) return;
      close();
    }, AUTO_HIDE_MS);
  }, [cancelAutoHide, close, fieldHasFocus]);

  /** Opens with the focus, adding text typed or pasted elsewhere. */
  const openWith = useCallback(
    (added: string) => {
      cancelAutoHide();
      // Open before focusing: the closed input's buttons are inert.
      flushSync(() => setOpen(true));
      if (added !== '') writeDraft((current) => current + added);
      focusField();
      latest.current.onActivity?.();
    },
    [cancelAutoHide, focusField, writeDraft],
  );

  // Typing anywhere on the page goes to the input.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.defaultPrevented || isTextEntry(event.target)) return;
      if ((event.metaKey || event.ctrlKey) && !event.altKey && event.key.toLowerCase() === 'v') {
        event.preventDefault();
        openWith('');
        void navigator.clipboard
          ?.readText()
          .then((pasted) => {
            if (pasted) {
              cancelAutoHide();
              writeDraft((current) => current + pasted);
            }
          })
          .catch((error) => console.warn('[CanvasInput] Clipboard not readable:', errorText(error)));
        return;
      }
      if (!isPrintable(event)) return;
      event.preventDefault();
      openWith(event.key);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [openWith, cancelAutoHide, writeDraft]);

  // "Explain" on selected answer text.
  useEffect(
    () =>
      subscribeExplain((selected) => {
        cancelAutoHide();
        writeDraft(`Explain this further: ${selected}`);
        flushSync(() => setOpen(true));
        focusField();
      }),
    [cancelAutoHide, focusField, writeDraft],
  );

  // Files dragged over the window open the input; dropped ones become drafts.
  useEffect(() => {
    const recent = new RecentDrops();
    const stop = listenFileDrops({
      onEnter: () => {
        setDragging(true);
        setOpen(true);
      },
      onLeave: () => setDragging(false),
      onDrop: (paths) => {
        setDragging(false);
        setOpen(true);
        if (paths.length === 0) return;
        if (!recent.accept(paths)) {
          console.log('[CanvasInput] Duplicate drop event detected, skipping:', [...paths].sort().join('|'));
          return;
        }
        void (async () => {
          for (const path of paths) {
            try {
              await addFromPath(path);
            } catch (error) {
              console.error('[CanvasInput] Failed to process dropped file:', path, errorText(error));
            }
          }
        })();
      },
    });
    return () => {
      stop();
      recent.dispose();
    };
  }, []);

  // A file dropped on the page itself (outside the shell's own handling) never
  // replaces the page.
  useEffect(() => {
    const hold = (event: DragEvent) => {
      if (event.dataTransfer?.types.includes('Files')) event.preventDefault();
    };
    window.addEventListener('dragover', hold);
    window.addEventListener('drop', hold);
    return () => {
      window.removeEventListener('dragover', hold);
      window.removeEventListener('drop', hold);
    };
  }, []);

  // A review that starts takes the focus.
  useEffect(() => {
    if (reviewShown) focusField();
  }, [reviewShown, focusField]);

  // The submission is prepared until the answer streams (or it ended).
  useEffect(() => {
    if (isStreaming) setPreparing(false);
  }, [isStreaming]);

  useEffect(() => cancelAutoHide, [cancelAutoHide]);

  // The text area grows with its content up to 200 px. Measuring lays the
  // whole draft out, so it is skipped while only more text comes into a field
  // already at its full height: typing costs the same at any draft length.
  const measured = useRef<{ area: HTMLTextAreaElement | null; length: number; lines: number; full: boolean }>({ area: null, length: 0, lines: 0, full: false });
  useEffect(() => {
    const area = textarea.current;
    if (!area) return;
    const last = measured.current;
    let lines = 0;
    for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) lines++;
    // A text area that came back from the long-draft editor is measured anew.
    if (last.area === area && last.full && text.length >= last.length && lines >= last.lines) {
      measured.current = { area, length: text.length, lines, full: true };
      return;
    }
    area.style.height = 'auto';
    const height = Math.min(area.scrollHeight, 200);
    area.style.height = `${height}px`;
    measured.current = { area, length: text.length, lines, full: height >= 200 };
  }, [text, open, large]);

  // A draft that grows long moves to the long-draft editor once it is loaded
  // (until then the text area goes on), with its caret and the focus; one
  // that shrinks comes back to the text area the same way.
  useLayoutEffect(() => {
    if (large === null && text.length >= LARGE_DRAFT) {
      loadLargeEditor().then(
        (Editor) => {
          const area = textarea.current;
          if (largeRef.current !== null || textRef.current.length < LARGE_DRAFT || !area) return;
          setLargeShape({ blank: textRef.current.trim() === '', short: false });
          setLarge({ Editor, selection: textareaSelection(area), focused: document.activeElement === area });
        },
        (error) => console.error('[CanvasInput] Long-draft editor not loaded:', errorText(error)),
      );
    } else if (large !== null && largeShape.short) {
      const field = largeField.current;
      const draft = field?.text() ?? text;
      handBack.current = { selection: field?.selection() ?? { anchor: draft.length, head: draft.length }, focused: field?.hasFocus() ?? false };
      setText(draft);
      setLarge(null);
    }
  }, [text, large, largeShape]);
  useLayoutEffect(() => {
    const area = textarea.current;
    const back = handBack.current;
    if (large !== null || !back || !area) return;
    handBack.current = null;
    const { anchor, head } = back.selection;
    area.setSelectionRange(Math.min(anchor, head), Math.max(anchor, head), anchor > head ? 'backward' : 'forward');
    if (back.focused) area.focus();
  }, [large]);

  /** The user changed the draft (of `length` characters) in its field. */
  const edited = (length: number) => {
    latest.current.onActivity?.();
    if (length === 0 && openRef.current) startAutoHide();
    else if (length !== 0) cancelAutoHide();
  };
  const changeText = (next: string) => {
    setText(next);
    edited(next.length);
  };
  const changeLargeDraft = (shape: DraftShape) => {
    takeShape(shape);
    edited(shape.length);
  };

  /**
   * After an answer: the input closes unless something new was typed, or the
   * focus is still in the field (a keyboard user goes on from there).
   */
  const settle = () => {
    if (draftNow() !== '') return;
    if (fieldHasFocus()) startAutoHide();
    else close();
  };

  const submit = async () => {
    const current = latest.current;
    const prompt = draftNow().trim();
    if (current.reviewShown) {
      const approved = prompt || current.reviewPrompt || '';
      if (approved === '' || !current.isOnline || current.isStreaming || preparing) return;
      const underReview = current.reviewChunkCount;
      writeDraft('');
      setPreparing(true);
      const run = ++submissions.current;
      try {
        await current.onApprove(approved);
      } finally {
        if (run === submissions.current) setPreparing(false);
      }
      trackEvent('Context Approved', { chunk_count: underReview, ruleset_count: 0 });
      if (run === submissions.current) settle();
      return;
    }
    if (prompt === '' || !current.isOnline || current.isStreaming || preparing) return;
    // The text goes as the prompt is taken, so what is typed meanwhile is the
    // next prompt; the input stays (with Stop) until the answer is done, then
    // closes unless something new was typed. A prompt held for the review, or
    // never sent, comes back.
    writeDraft('');
    setPreparing(true);
    // Only the latest submission's end acts on the input.
    const run = ++submissions.current;
    try {
      const outcome = await current.onSubmit(prompt);
      if (run !== submissions.current) return;
      if (outcome.contextReview || outcome.notSent) {
        writeDraft((typed) => (typed === '' ? prompt : typed));
        cancelAutoHide();
        flushSync(() => setOpen(true));
        focusField();
      } else {
        settle();
      }
    } finally {
      if (run === submissions.current) setPreparing(false);
    }
  };

  const fieldFocused = () => {
    cancelAutoHide();
    setOpen(true);
  };
  const fieldBlurred = () => {
    if (draftNow() === '' && openRef.current) startAutoHide();
  };

  const shown = open || reviewShown;
  const blank = large ? largeShape.blank : text.trim() === '';
  const sendDisabled = disabled || (blank && !(reviewShown && (props.reviewPrompt ?? '') !== ''));

  return (
    <>
      {!shown && (
        <div
          data-testid="prompt-strip"
          // Opaque towards the bottom, so the hint never lies over answer text scrolled under it.
          className="fixed inset-x-0 bottom-0 z-20 flex h-24 items-end justify-center bg-gradient-to-t from-background from-50% to-transparent pb-4"
          onMouseEnter={() => {
            setOpen(true);
            startAutoHide();
          }}
        >
          <button type="button" className="text-xs text-muted-foreground hover:text-foreground" onClick={() => openWith('')}>
            Click here or just start typing your prompt. Chat data isn&apos;t used to train AI models.
          </button>
        </div>
      )}
      <div
        data-testid="prompt-input"
        data-open={shown ? 'true' : 'false'}
        // The toolbar sits on the same backdrop as the field: answer text scrolled under it fades out instead of crossing its buttons.
        className={`fixed inset-x-0 bottom-0 z-30 mx-auto w-full max-w-3xl bg-gradient-to-t from-background from-80% to-transparent px-4 pb-4 pt-6 ${shown ? '' : 'pointer-events-none opacity-0'}`}
        style={{ maxWidth: '48rem' }}
      >
        {/* Closed, the input is out of sight and its buttons out of reach (inert);
            the field alone can still take the focus from a script or a key,
            which opens the input, but it is no longer a Tab stop. */}
        <div inert={!shown}>
          <InputToolbar isOnline={isOnline} />
        </div>
        <div className={`rounded-2xl border bg-background p-3 shadow-lg ${dragging ? 'ring-2 ring-primary ring-offset-2' : ''}`} data-dragging={dragging ? 'true' : 'false'}>
          <div inert={!shown}>
            <DraftChips />
          </div>
          {reviewShown && props.reviewPanel}
          <form
            className="flex items-end gap-2"
            onSubmit={(event) => {
              event.preventDefault();
              void submit();
            }}
          >
            {large ? (
              <large.Editor
                handle={largeField}
                value={text}
                selection={large.selection}
                takeFocus={large.focused}
                tabIndex={shown ? 0 : -1}
                readOnly={disabled}
                className={`min-w-0 flex-1 rounded-md bg-transparent p-2 text-sm ${disabled ? 'opacity-50' : ''}`}
                onChange={changeLargeDraft}
                onEnter={() => void submit()}
                onFocus={fieldFocused}
                onBlur={fieldBlurred}
              />
            ) : (
              <textarea
                ref={textarea}
                aria-label="Prompt"
                tabIndex={shown ? 0 : -1}
                rows={1}
                value={text}
                // Read-only rather than disabled while busy: a disabled field drops the focus.
                readOnly={disabled}
                aria-disabled={disabled || undefined}
                dir="auto"
                placeholder={disabled ? 'Processing...' : 'Ask anything...'}
                className={`max-h-[200px] min-h-[2.5rem] flex-1 resize-none overflow-y-auto rounded-md bg-transparent p-2 text-sm ${disabled ? 'opacity-50' : ''}`}
                onChange={(event) => changeText(event.target.value)}
                onFocus={() => {
                  cancelAutoHide();
                  setOpen(true);
                }}
                onBlur={() => {
                  if (textRef.current === '' && openRef.current) startAutoHide();
                }}
                onKeyDown={(event) => {
                  if (event.key === 'Enter' && !event.shiftKey && !event.nativeEvent.isComposing) {
                    event.preventDefault();
                    void submit();
                  }
                }}
              />
            )}
            <div inert={!shown} className="contents">
              {isStreaming ? (
                <button type="button" aria-label="Stop generating" className="rounded-full bg-foreground p-2 text-background" onClick={() => props.onAbort()}>
                  <SquareIcon />
                </button>
              ) : preparing ? (
                <button type="button" aria-label="Preparing..." disabled className="rounded-full bg-muted p-2">
                  <SpinnerIcon className="animate-spin" />
                </button>
              ) : (
                <button type="submit" disabled={sendDisabled} className="rounded-full bg-primary p-2 text-primary-foreground disabled:opacity-40">
                  <ArrowUpIcon />
                  <span className="sr-only">Send</span>
                </button>
              )}
            </div>
          </form>
        </div>
      </div>
    </>
  );
}
