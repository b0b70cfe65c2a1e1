// Answer text on the page: Markdown with TeX math. The renderer and its
// typesetting are large, so they come in a chunk of their own, fetched when
// the user starts on a prompt or an answer is first drawn, never at start;
// until it is there a text shows as it was written.

import { useEffect, useState, type ReactNode } from 'react';
import { protectDollars, readsAsMarkdownBlock } from './answerText';

type Renderer = typeof import('./MarkdownRenderer');

let renderer: Renderer | null = null;
let loading: Promise<Renderer> | null = null;

/** Loads the renderer (once); later calls share the same load. */
export function loadMarkdownRenderer(): Promise<Renderer> {
  loading ??= import('./MarkdownRenderer').then((loaded) => (renderer = loaded));
  return loading;
}

/** The renderer once it is loaded; a component drawn before that is drawn again when it is. */
function useRenderer(): Renderer | null {
  const [current, setCurrent] = useState(renderer);
  useEffect(() => {
    if (current) return undefined;
    let live = true;
    void loadMarkdownRenderer().then((loaded) => live && setCurrent(loaded));
    return () => {
      live = false;
    };
  }, [current]);
  return current;
}

/** A Markdown block with math; the text is used as given (callers protect amounts). */
export function MarkdownBlock({ text, className }: { text: string; className?: string }) {
  const loaded = useRenderer();
  if (loaded) return <loaded.MarkdownBlock text={text} className={className} />;
  return (
    <div className={`whitespace-pre-wrap [overflow-wrap:anywhere] ${className ?? ''}`} data-markdown="block" dir="auto">
      {text}
    </div>
  );
}

/** Markdown drawn inline: bold, italics, code, links and math, no paragraph breaks. */
export function InlineMarkdown({ text }: { text: string }) {
  const loaded = useRenderer();
  if (loaded) return <loaded.InlineMarkdown text={text} />;
  return <>{text}</>;
}

/** The one renderer of a component's text props. */
export function RenderedText({ text }: { text: unknown }): ReactNode {
  if (text === undefined || text === null) return null;
  const source = protectDollars(String(text));
  if (source === '') return null;
  return readsAsMarkdownBlock(source) ? <MarkdownBlock text={source} /> : <InlineMarkdown text={source} />;
}
