// Answer text on the page: Markdown with TeX math. Raw HTML in the text is
// never rendered, pictures are not fetched (their alternative text shows),
// and links lead only to web and mail addresses, outside the application.

import type { ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import rehypeKatex from 'rehype-katex';
import 'katex/dist/katex.min.css';
import { protectDollars, readsAsMarkdownBlock } from './answerText';

const remarkPlugins = [remarkGfm, remarkMath];
// A formula that cannot be typeset shows its source in red with the error as tooltip.
const rehypePlugins: NonNullable<Parameters<typeof ReactMarkdown>[0]['rehypePlugins']> = [
  [rehypeKatex, { throwOnError: false, errorColor: '#cc0000', strict: 'ignore', trust: false }],
];

/** Only web and mail addresses survive as link targets; anything else leaves no link. */
export function safeUrl(url: string): string {
  const trimmed = url.trim();
  return /^(?:https?:\/\/|mailto:)/i.test(trimmed) ? trimmed : '';
}

const shared: Components = {
  a: ({ href, children }) =>
    href ? (
      <a href={href} target="_blank" rel="noopener noreferrer" className="text-highlight underline underline-offset-2">
        {children}
      </a>
    ) : (
      <span>{children}</span>
    ),
  img: ({ alt }) => <span>{alt ?? ''}</span>,
  code: ({ className, children }) => <code className={className ?? 'rounded bg-muted px-1 py-0.5 font-mono text-[0.9em]'}>{children}</code>,
};

const blockComponents: Components = {
  ...shared,
  pre: ({ children }) => <pre className="my-2 overflow-x-auto rounded-md bg-muted p-3 font-mono text-sm">{children}</pre>,
  table: ({ children }) => (
    <div className="my-2 overflow-x-auto">
      <table className="w-full border-collapse text-sm">{children}</table>
    </div>
  ),
  th: ({ children }) => <th className="border px-2 py-1 text-left font-semibold">{children}</th>,
  td: ({ children }) => <td className="border px-2 py-1">{children}</td>,
  ul: ({ children }) => <ul className="my-2 list-disc pl-6">{children}</ul>,
  ol: ({ children }) => <ol className="my-2 list-decimal pl-6">{children}</ol>,
  h1: ({ children }) => <h1 className="mb-2 mt-4 text-2xl font-bold">{children}</h1>,
  h2: ({ children }) => <h2 className="mb-2 mt-4 text-xl font-semibold">{children}</h2>,
  h3: ({ children }) => <h3 className="mb-2 mt-3 text-lg font-semibold">{children}</h3>,
  h4: ({ children }) => <h4 className="mb-1 mt-3 font-semibold">{children}</h4>,
  blockquote: ({ children }) => <blockquote className="my-2 border-l-4 pl-3 text-muted-foreground">{children}</blockquote>,
  p: ({ children }) => <p className="my-2 leading-relaxed">{children}</p>,
};

const inlineComponents: Components = {
  ...shared,
  p: ({ children }) => <>{children}</>,
};

/** A Markdown block with math; the text is used as given (callers protect amounts). */
export function MarkdownBlock({ text, className }: { text: string; className?: string }) {
  return (
    <div className={className} data-markdown="block">
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={blockComponents} urlTransform={safeUrl} skipHtml>
        {text}
      </ReactMarkdown>
    </div>
  );
}

/** Markdown drawn inline: bold, italics, code, links and math, no paragraph breaks. */
export function InlineMarkdown({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={inlineComponents} urlTransform={safeUrl} skipHtml>
      {text}
    </ReactMarkdown>
  );
}

/** The one renderer of a component's text props. */
export function RenderedText({ text }: { text: unknown }): ReactNode {
  if (text === undefined || text === null) return null;
  const source = protectDollars(String(text));
  if (source === '') return null;
  return readsAsMarkdownBlock(source) ? <MarkdownBlock text={source} /> : <InlineMarkdown text={source} />;
}
