// The reasoning steps shown while an answer is prepared and nothing of it is
// being built yet.

import type { ReactNode } from 'react';
import { CircleCheck, CircleX, Wrench, type LucideIcon } from 'lucide-react';
import type { ThinkingStep } from './types';

export type InlinePart = { kind: 'text' | 'bold' | 'italic' | 'code'; text: string };

/** A step's text in parts: **bold**, *italic*, `code`, everything else plain. */
export function inlineParts(text: string): InlinePart[] {
  const parts: InlinePart[] = [];
  const pattern = /\*\*([^*]+?)\*\*|\*([^*\s](?:[^*]*?[^*\s])?)\*|`([^`]+?)`/g;
  let at = 0;
  for (const match of text.matchAll(pattern)) {
    const index = match.index ?? 0;
    if (index > at) parts.push({ kind: 'text', text: text.slice(at, index) });
    if (match[1] !== undefined) parts.push({ kind: 'bold', text: match[1] });
    else if (match[2] !== undefined) parts.push({ kind: 'italic', text: match[2] });
    else parts.push({ kind: 'code', text: match[3] });
    at = index + match[0].length;
  }
  if (at < text.length) parts.push({ kind: 'text', text: text.slice(at) });
  return parts;
}

/**
 * Tool steps begin with a marker character (wrench, tick, cross). Desktop
 * fonts often have no glyph for those, so the marker is drawn as an icon and
 * read out as a word.
 */
const STEP_MARKERS: Record<string, { Icon: LucideIcon; label: string; className: string }> = {
  '🔧': { Icon: Wrench, label: 'Tool call', className: 'text-muted-foreground' },
  '✅': { Icon: CircleCheck, label: 'Done', className: 'text-success' },
  '❌': { Icon: CircleX, label: 'Failed', className: 'text-destructive' },
};

export function splitStepMarker(text: string): { marker: string | null; rest: string } {
  for (const marker of Object.keys(STEP_MARKERS)) if (text.startsWith(`${marker} `)) return { marker, rest: text.slice(marker.length + 1) };
  return { marker: null, rest: text };
}

function StepText({ text: full }: { text: string }) {
  const { marker, rest: text } = splitStepMarker(full);
  const shown = marker ? STEP_MARKERS[marker] : null;
  return (
    <>
      {shown && <shown.Icon size={14} role="img" aria-label={shown.label} className={`mr-1 inline-block align-[-2px] ${shown.className}`} />}
      {inlineParts(text).map((part, index): ReactNode => {
        if (part.kind === 'bold') return <strong key={index}>{part.text}</strong>;
        if (part.kind === 'italic') return <em key={index}>{part.text}</em>;
        if (part.kind === 'code')
          return (
            <code key={index} className="rounded bg-muted px-1 text-xs">
              {part.text}
            </code>
          );
        return <span key={index}>{part.text}</span>;
      })}
    </>
  );
}

function Dots() {
  return (
    <span className="inline-flex gap-1" aria-hidden="true">
      {[0, 150, 300].map((delay) => (
        <span key={delay} className="h-1.5 w-1.5 animate-pulse rounded-full bg-muted-foreground" style={{ animationDelay: `${delay}ms` }} />
      ))}
    </span>
  );
}

export function ThinkingPanel({ steps, streaming }: { steps: ThinkingStep[]; streaming: boolean }) {
  const label = steps.length > 0 ? 'Reasoning' : 'Thinking';
  return (
    <section aria-label="Thinking" data-testid="thinking-panel" className="my-4 text-sm text-muted-foreground">
      <div className="flex items-center gap-2">
        <Dots />
        <span className="font-medium">{label}</span>
      </div>
      {steps.length > 0 && (
        <ol className="relative ml-1 mt-2 border-l pl-4">
          {steps.map((step) => (
            <li key={step.id} className="relative mb-2">
              <span className="absolute -left-[1.3rem] top-1.5 h-2 w-2 rounded-full bg-muted-foreground/60" aria-hidden="true" />
              <StepText text={step.text} />
            </li>
          ))}
          {streaming && <li aria-hidden="true" className="absolute -bottom-1 -left-[0.3rem] h-2 w-2 animate-pulse rounded-full bg-primary" />}
        </ol>
      )}
    </section>
  );
}
