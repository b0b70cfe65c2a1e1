// The proposed context for a held-back prompt, shown inside the prompt input:
// rule library directives as chips, everything else as cards with a snippet
// around the prompt's words. The user removes what does not belong and sends.

import { useContext, useEffect, useRef, useState } from 'react';
import { BookIcon, FileTextIcon, ImageIcon, InfoIcon, XIcon } from '../../ui/icons';
import { trackEvent } from '../../services/analytics/telemetry';
import { formatAge } from './components/answerText';
import { SourceIconContext } from './components/UserPrompt';
import { contextSnippet } from './contextSnippet';
import type { ContextChunk } from './types';

export interface ContextReviewPanelProps {
  chunks: ContextChunk[];
  query: string;
  onRemove(id: string): void;
  onClearAll(): void;
  onCancel(): void;
}

/** Highest relevance first; an absent relevance counts as 0; ties keep their order. */
export function byRelevance(chunks: ContextChunk[]): ContextChunk[] {
  const score = (chunk: ContextChunk) => (typeof chunk.relevance === 'number' && !Number.isNaN(chunk.relevance) ? chunk.relevance : 0);
  return chunks
    .map((chunk, index) => ({ chunk, index }))
    .sort((a, b) => score(b.chunk) - score(a.chunk) || a.index - b.index)
    .map(({ chunk }) => chunk);
}

function TypeIcon({ type }: { type?: string }) {
  if (type === 'ruleset') return <BookIcon />;
  if (type === 'web') return <ImageIcon />;
  if (type === 'document' || type === 'memory') return <FileTextIcon />;
  return <InfoIcon />;
}

function SourceIcon({ chunk }: { chunk: ContextChunk }) {
  const resolveIcon = useContext(SourceIconContext);
  const icon = resolveIcon(chunk.appName, undefined, chunk.type, chunk.source);
  return (
    <span className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded bg-muted">
      {icon ? <img src={icon} alt="" className="h-4 w-4" /> : <TypeIcon type={chunk.type} />}
    </span>
  );
}

function SnippetText({ content, query }: { content: string; query: string }) {
  const snippet = contextSnippet(content, query);
  return (
    <p className="line-clamp-2 text-xs text-muted-foreground" data-testid="context-snippet">
      {snippet.leadingEllipsis && '…'}
      {snippet.before}
      {snippet.match && <strong className="font-semibold text-foreground">{snippet.match}</strong>}
      {snippet.after}
      {snippet.trailingEllipsis && '…'}
    </p>
  );
}

function ChunkCard({ chunk, query, onRemove }: { chunk: ContextChunk; query: string; onRemove(): void }) {
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  // The larger card opens after 300 ms over the card and closes 150 ms after the pointer left both.
  const enter = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOpen(true), 300);
  };
  const leave = () => {
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setOpen(false), 150);
  };
  const title = chunk.title ?? '';
  const age = typeof chunk.timestamp === 'number' ? formatAge(chunk.timestamp) : undefined;
  return (
    <li className="relative" onMouseEnter={enter} onMouseLeave={leave} data-testid="context-card">
      <div className="flex gap-2 rounded-md border bg-background p-2">
        <SourceIcon chunk={chunk} />
        <div className="min-w-0 flex-1">
          <div className="flex items-baseline gap-2">
            <span className="truncate text-sm font-medium">{title}</span>
            {age && <span className="shrink-0 text-xs text-muted-foreground">{age}</span>}
          </div>
          {chunk.source && <div className="truncate text-[0.7rem] text-muted-foreground">{chunk.source}</div>}
          <SnippetText content={chunk.content ?? ''} query={query} />
        </div>
        <button
          type="button"
          aria-label={`Remove ${title}`}
          data-remove-for={chunk.id}
          onClick={onRemove}
          className="self-start rounded p-0.5 text-muted-foreground hover:bg-muted hover:text-foreground"
        >
          <XIcon width={14} height={14} />
        </button>
      </div>
      {open && (
        <div
          role="tooltip"
          onMouseEnter={enter}
          onMouseLeave={leave}
          className="absolute bottom-full left-0 z-30 mb-2 w-96 max-w-[90vw] rounded-lg border bg-popover p-3 text-popover-foreground shadow-lg"
        >
          <div className="flex items-center gap-2">
            <SourceIcon chunk={chunk} />
            <span className="font-medium">{title}</span>
            {age && <span className="text-xs text-muted-foreground">{age}</span>}
          </div>
          <div className="mt-1 flex items-center gap-2 text-xs text-muted-foreground">
            {chunk.source && <span>{chunk.source}</span>}
            {chunk.appName && <span className="rounded bg-muted px-1.5 py-0.5">{chunk.appName}</span>}
          </div>
          <div className="mt-2 max-h-48 overflow-y-auto whitespace-pre-wrap rounded bg-muted p-2 text-xs">{chunk.content}</div>
        </div>
      )}
    </li>
  );
}

export function ContextReviewPanel({ chunks, query, onRemove, onClearAll, onCancel }: ContextReviewPanelProps) {
  const reported = useRef(false);
  const directives = byRelevance(chunks.filter((chunk) => chunk.type === 'ruleset'));
  const others = byRelevance(chunks.filter((chunk) => chunk.type !== 'ruleset'));
  useEffect(() => {
    if (reported.current || chunks.length === 0) return;
    reported.current = true;
    trackEvent('Context Review Shown', { chunk_count: chunks.length, ruleset_count: directives.length, context_count: others.length });
  }, [chunks.length, directives.length, others.length]);

  // A removed item's place goes to the next item's remove button (else the
  // one before), and to the prompt when none is left, never to the page.
  const panel = useRef<HTMLElement>(null);
  const focusNext = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    const next = focusNext.current;
    if (next === undefined) return;
    focusNext.current = undefined;
    const button = next === null ? null : [...(panel.current?.querySelectorAll<HTMLElement>('[data-remove-for]') ?? [])].find((b) => b.dataset.removeFor === next);
    (button ?? document.querySelector<HTMLElement>('textarea[aria-label="Prompt"]'))?.focus();
  }, [chunks]);

  const remove = (chunk: ContextChunk) => {
    const shown = [...directives, ...others];
    const at = shown.findIndex((item) => item.id === chunk.id);
    focusNext.current = (shown[at + 1] ?? shown[at - 1])?.id ?? null;
    if (chunk.type === 'ruleset') trackEvent('Context Ruleset Removed', { ruleset_title: chunk.title });
    else trackEvent('Context Chunk Removed', { chunk_type: chunk.type ?? 'document', chunk_title: chunk.title });
    onRemove(chunk.id);
  };
  const clearAll = () => {
    trackEvent('Context Clear All Clicked', { cleared_count: chunks.length });
    onClearAll();
  };
  const clearButton = (
    <button type="button" onClick={clearAll} className="text-xs text-muted-foreground hover:text-foreground">
      Clear all
    </button>
  );

  if (chunks.length === 0) {
    return (
      <section ref={panel} aria-label="Context review" className="flex items-center justify-between gap-2 border-b px-3 py-2 text-sm text-muted-foreground">
        <span className="flex items-center gap-2">
          <InfoIcon />
          No relevant context found
        </span>
        <button
          type="button"
          onClick={() => {
            trackEvent('Context Cancelled');
            onCancel();
          }}
          className="rounded-md border px-2 py-0.5 text-xs hover:bg-muted"
        >
          Dismiss
        </button>
      </section>
    );
  }

  return (
    <section ref={panel} aria-label="Context review" className="flex flex-col gap-2 border-b px-3 py-2">
      {directives.length > 0 && (
        <div>
          <div className="mb-1 flex items-center justify-between">
            <h3 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Rulesets</h3>
            {clearButton}
          </div>
          <ul className="flex flex-wrap gap-1.5">
            {directives.map((chunk) => (
              <li key={chunk.id} className="group flex items-center gap-1 rounded-full border bg-muted px-2 py-0.5 text-xs" data-testid="ruleset-chip">
                <span className="max-w-[120px] truncate" title={chunk.title}>
                  {chunk.title}
                </span>
                <button
                  type="button"
                  aria-label={`Remove ${chunk.title ?? ''}`}
                  data-remove-for={chunk.id}
                  onClick={() => remove(chunk)}
                  className="opacity-0 group-hover:opacity-100 focus:opacity-100"
                >
                  <XIcon width={12} height={12} />
                </button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {others.length > 0 && (
        <div>
          <div className="mb-1 flex items-center justify-between">
            {directives.length > 0 ? <h3 className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">Context</h3> : <span />}
            {directives.length === 0 && clearButton}
          </div>
          <ul className="grid max-h-40 grid-cols-1 gap-2 overflow-y-auto md:grid-cols-2">
            {others.map((chunk) => (
              <ChunkCard key={chunk.id} chunk={chunk} query={query} onRemove={() => remove(chunk)} />
            ))}
          </ul>
        </div>
      )}
    </section>
  );
}
