// The user's prompt on the canvas: a bubble with its actions (important mark,
// edit, copy), the context it was sent with as source icons, its attachments
// as pills and the time it was sent.

import * as Tooltip from '@radix-ui/react-tooltip';
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { CheckIcon, CodeIcon, CopyIcon, FileIcon, FileTextIcon, ImageIcon, PencilIcon, SpinnerIcon, StarIcon, BookIcon } from '../../../ui/icons';
import { makeResolveIcon, type ResolveIcon } from '../../../lib/sourceIcons';
import type { ContextChunk } from '../types';
import { fileKind, formatAge, shortenFileName, toPromptAttachment, type FileKind, type PromptAttachment } from './answerText';

/** The page's source icon resolver, shared by every prompt on it. */
export const SourceIconContext = createContext<ResolveIcon>(makeResolveIcon(undefined));

const KIND_COLOUR: Record<FileKind, string> = {
  pdf: 'text-destructive',
  image: 'text-blue-600',
  text: 'text-muted-foreground',
  code: 'text-success',
  word: 'text-blue-900',
  excel: 'text-green-800',
  powerpoint: 'text-orange-600',
  unknown: 'text-muted-foreground',
};

// Office marks: a frame with a "W" wave, a cross or a "P", drawn as strokes.
const OFFICE_MARK: Record<'word' | 'excel' | 'powerpoint', string> = {
  word: 'M7 8l2 8 3-6 3 6 2-8',
  excel: 'M8 8l8 8M16 8l-8 8',
  powerpoint: 'M10 17V7h3a3 3 0 0 1 0 6h-3',
};

function FramedMark({ kind }: { kind: keyof typeof OFFICE_MARK }) {
  return (
    <svg viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <rect x="3" y="3" width="18" height="18" rx="3" />
      <path d={OFFICE_MARK[kind]} />
    </svg>
  );
}

/** The icon of an attachment's file type, in the type's colour. */
export function FileTypeIcon({ kind }: { kind: FileKind }) {
  const icon: Record<FileKind, ReactNode> = {
    pdf: <FileTextIcon />,
    image: <ImageIcon />,
    text: <FileTextIcon />,
    code: <CodeIcon />,
    word: <FramedMark kind="word" />,
    excel: <FramedMark kind="excel" />,
    powerpoint: <FramedMark kind="powerpoint" />,
    unknown: <FileIcon />,
  };
  return (
    <span className={`inline-flex ${KIND_COLOUR[kind]}`} data-file-type={kind}>
      {icon[kind]}
    </span>
  );
}

function ChunkTypeIcon({ type }: { type?: string }) {
  if (type === 'ruleset') return <BookIcon />;
  if (type === 'web') return <ImageIcon />;
  return <FileTextIcon />;
}

function ChunkIcon({ chunk }: { chunk: ContextChunk }) {
  const resolveIcon = useContext(SourceIconContext);
  const icon = resolveIcon(chunk.appName, undefined, chunk.type, chunk.source);
  // The details show on hover and on keyboard focus, and Escape puts them away.
  return (
    <Tooltip.Provider delayDuration={150}>
      <Tooltip.Root>
        <Tooltip.Trigger asChild>
          <button
            type="button"
            aria-label={chunk.title ?? chunk.source ?? 'Context'}
            className="inline-flex h-5 w-5 items-center justify-center rounded bg-muted"
            data-testid="context-chunk-icon"
          >
            {icon ? <img src={icon} alt="" className="h-4 w-4" /> : <ChunkTypeIcon type={chunk.type} />}
          </button>
        </Tooltip.Trigger>
        <Tooltip.Portal>
          <Tooltip.Content
            side="top"
            align="end"
            sideOffset={6}
            collisionPadding={8}
            className="z-50 block w-72 rounded-lg border bg-popover p-3 text-left text-xs text-popover-foreground shadow-lg"
          >
            <span className="block font-medium">{chunk.title}</span>
            <span className="block text-muted-foreground">
              {[chunk.timestamp !== undefined ? formatAge(chunk.timestamp) : undefined, chunk.source, chunk.appName].filter(Boolean).join(' · ')}
            </span>
            {chunk.content && <span className="mt-2 block max-h-32 overflow-y-auto whitespace-pre-wrap rounded bg-muted p-2">{chunk.content}</span>}
          </Tooltip.Content>
        </Tooltip.Portal>
      </Tooltip.Root>
    </Tooltip.Provider>
  );
}

export interface UserPromptProps {
  content?: unknown;
  timestamp?: unknown;
  attachments?: unknown;
  isImportant?: unknown;
  contextChunks?: unknown;
  spacing?: unknown;
  onEdit?: (text: string) => void;
  onToggleImportant?: (value: boolean) => void;
  onOpenAttachment?: (attachment: PromptAttachment) => void;
  disabled?: boolean;
  isLoading?: boolean;
  [key: string]: unknown;
}

const CLIP_LENGTH = 280;

export function UserPrompt(props: UserPromptProps) {
  const content = typeof props.content === 'string' ? props.content : '';
  const attachments = (Array.isArray(props.attachments) ? props.attachments : [])
    .map((raw, index) => toPromptAttachment(raw, index))
    .filter((attachment): attachment is PromptAttachment => attachment !== null);
  const chunks = (Array.isArray(props.contextChunks) ? props.contextChunks : []).filter(
    (chunk): chunk is ContextChunk => chunk !== null && typeof chunk === 'object' && typeof (chunk as ContextChunk).id === 'string',
  );
  const important = props.isImportant === true;
  const [expanded, setExpanded] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(content);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const bubble = useRef<HTMLDivElement>(null);
  const editor = useRef<HTMLTextAreaElement>(null);
  useEffect(() => () => clearTimeout(copyTimer.current), []);
  useEffect(() => {
    if (!editing) setDraft(content);
  }, [content, editing]);
  useLayoutEffect(() => {
    const area = editor.current;
    if (!editing || !area) return;
    area.style.height = 'auto';
    area.style.height = `${area.scrollHeight}px`;
  }, [editing, draft]);
  useEffect(() => {
    if (editing) editor.current?.focus();
  }, [editing]);

  if (content === '' && attachments.length === 0) return null;
  const clipped = content.length > CLIP_LENGTH;
  const short = content.length < 80;

  const save = () => {
    const next = draft.trim();
    if (next === '') return;
    setEditing(false);
    if (next !== content) props.onEdit?.(next);
  };
  const copy = () => {
    navigator.clipboard
      ?.writeText(content)
      .then(() => {
        setCopied(true);
        clearTimeout(copyTimer.current);
        copyTimer.current = setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => undefined);
  };
  const collapse = () => {
    setExpanded(false);
    const top = bubble.current?.getBoundingClientRect().top;
    if (top !== undefined) window.scrollTo({ top: window.scrollY + top - 64 });
  };

  const actions = !editing && (
    <div className={`flex gap-1 opacity-0 transition-opacity group-hover:opacity-100 focus-within:opacity-100 ${short ? 'self-center' : 'sticky bottom-2 self-end'}`}>
      <button
        type="button"
        aria-label={important ? 'Unmark as important' : 'Mark as important'}
        title={important ? 'Marked as important' : 'Mark as important'}
        onClick={() => props.onToggleImportant?.(!important)}
        className={`rounded p-1 hover:bg-muted ${important ? 'text-amber-500' : ''}`}
      >
        <StarIcon fill={important ? 'currentColor' : 'none'} />
      </button>
      {props.onEdit && (
        <button
          type="button"
          aria-label={props.isLoading ? 'Updating message' : 'Edit message'}
          disabled={props.disabled === true || props.isLoading === true}
          onClick={() => setEditing(true)}
          className="rounded p-1 hover:bg-muted disabled:opacity-40"
        >
          {props.isLoading ? <SpinnerIcon className="animate-spin" /> : <PencilIcon />}
        </button>
      )}
      <button type="button" aria-label="Copy message" onClick={copy} className="rounded p-1 hover:bg-muted">
        {copied ? <CheckIcon className="text-success" /> : <CopyIcon />}
      </button>
    </div>
  );

  return (
    <div className="group flex flex-col items-end" data-important={important}>
      <div className="flex max-w-[85%] items-start justify-end gap-2 lg:max-w-[75%]">
        {actions}
        {important && <StarIcon className="mt-2 shrink-0 text-amber-500" fill="currentColor" aria-hidden="true" />}
        {editing ? (
          <form
            className="flex w-full min-w-[20rem] flex-col gap-2"
            onSubmit={(event) => {
              event.preventDefault();
              save();
            }}
          >
            <textarea
              ref={editor}
              aria-label="Edit your message"
              data-prompt-editor=""
              value={draft}
              onChange={(event) => setDraft(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === 'Enter' && !event.shiftKey) {
                  event.preventDefault();
                  save();
                } else if (event.key === 'Escape') {
                  event.preventDefault();
                  setDraft(content);
                  setEditing(false);
                }
              }}
              className="w-full resize-none rounded-lg border bg-background p-3 text-sm"
            />
            <div className="flex justify-end gap-2">
              <button
                type="button"
                onClick={() => {
                  setDraft(content);
                  setEditing(false);
                }}
                className="rounded-md border px-3 py-1 text-sm"
              >
                Cancel
              </button>
              <button type="submit" disabled={draft.trim() === ''} className="rounded-md bg-primary px-3 py-1 text-sm text-primary-foreground disabled:opacity-40">
                Save
              </button>
            </div>
          </form>
        ) : (
          content !== '' && (
            <div
              ref={bubble}
              data-testid="prompt-bubble"
              className={`relative rounded-2xl bg-primary px-4 py-2.5 text-primary-foreground ${important ? 'ring-1 ring-amber-400' : ''}`}
            >
              <div className={`whitespace-pre-wrap break-words ${clipped && !expanded ? 'max-h-24 overflow-hidden' : ''}`} data-clipped={clipped && !expanded}>
                {content}
              </div>
              {clipped && !expanded && (
                <>
                  <span className="pointer-events-none absolute inset-x-0 bottom-8 h-8 bg-gradient-to-t from-primary to-transparent" aria-hidden="true" />
                  {/* The visible text is the button's whole name, as a voice user says it. */}
                  <button type="button" onClick={() => setExpanded(true)} className="mt-1 text-xs underline">
                    Expand message
                  </button>
                </>
              )}
              {clipped && expanded && (
                <button type="button" onClick={collapse} className="mt-1 text-xs underline">
                  Collapse message
                </button>
              )}
            </div>
          )
        )}
      </div>
      {(chunks.length > 0 || attachments.length > 0 || typeof props.timestamp === 'number') && (
        <div className="mt-1 flex flex-wrap items-center justify-end gap-1.5 text-xs text-muted-foreground">
          {chunks.map((chunk) => (
            <ChunkIcon key={chunk.id} chunk={chunk} />
          ))}
          {attachments.map((attachment) => {
            const legacy = attachment.id.startsWith('legacy-');
            const open = () => {
              if (!legacy) props.onOpenAttachment?.(attachment);
            };
            return (
              <span
                key={attachment.id}
                role="button"
                tabIndex={0}
                title={attachment.originalFilename}
                data-testid="attachment-pill"
                onClick={open}
                onKeyDown={(event) => {
                  if (event.key === 'Enter' || event.key === ' ') {
                    event.preventDefault();
                    open();
                  }
                }}
                className="inline-flex items-center gap-1 rounded-full border px-2 py-0.5"
              >
                <FileTypeIcon kind={fileKind(attachment.fileType)} />
                <span data-name="">{shortenFileName(attachment.originalFilename)}</span>
              </span>
            );
          })}
          {typeof props.timestamp === 'number' && (
            <time dateTime={new Date(props.timestamp).toISOString()}>{new Date(props.timestamp).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })}</time>
          )}
        </div>
      )}
    </div>
  );
}
