// The Markdown renderer of answer text, with TeX math: a chunk of its own,
// loaded when the canvas first shows (see Markdown.tsx). Raw HTML in the text
// is never rendered, pictures are not fetched (their alternative text shows),
// and links lead only to web and mail addresses, outside the application.

import { createContext, useContext } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import rehypeKatex from 'rehype-katex';
import 'katex/dist/katex.min.css';
import { safeUrl } from './answerText';

const remarkPlugins = [remarkGfm, remarkMath];
// A formula that cannot be typeset shows its source in red with the error as tooltip.
const rehypePlugins: NonNullable<Parameters<typeof ReactMarkdown>[0]['rehypePlugins']> = [
  [rehypeKatex, { throwOnError: false, errorColor: '#cc0000', strict: 'ignore', trust: false }],
];

interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

/** The words of a Markdown element, without the words of its nested lists. */
function plainText(node: HastNode | undefined): string {
  if (!node) return '';
  if (node.type === 'text') return node.value ?? '';
  if (node.tagName === 'ul' || node.tagName === 'ol' || node.tagName === 'input') return '';
  return (node.children ?? []).map(plainText).join('');
}

/** A task list item's words, for its check box's name. */
const TaskText = createContext('');

/** The language a fenced code block names ("language-ts" on its code element). */
function codeLanguage(pre: HastNode | undefined): string | null {
  const code = pre?.children?.find((child) => child.tagName === 'code');
  const classes = code?.properties?.className;
  const found = (Array.isArray(classes) ? classes : []).map(String).find((name) => name.startsWith('language-'));
  return found ? found.slice('language-'.length) : null;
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

// Every block reads its own direction (dir="auto"), so a Hebrew or Arabic
// paragraph runs right to left beside English ones. Blocks that scroll
// sideways take the focus, so the keyboard can scroll them.
const blockComponents: Components = {
  ...shared,
  pre: ({ children, node }) => {
    const language = codeLanguage(node as HastNode | undefined);
    return (
      <pre tabIndex={0} role="region" aria-label={language ? `Code, ${language}` : 'Code'} className="my-2 overflow-x-auto rounded-md bg-muted p-3 font-mono text-sm">
        {children}
      </pre>
    );
  },
  table: ({ children }) => (
    <div tabIndex={0} role="region" aria-label="Table" className="my-2 overflow-x-auto">
      <table className="w-full border-collapse text-sm">{children}</table>
    </div>
  ),
  th: ({ children, style }) => (
    <th dir="auto" style={style} className="border px-2 py-1 text-start font-semibold">
      {children}
    </th>
  ),
  td: ({ children, style }) => (
    <td dir="auto" style={style} className="border px-2 py-1">
      {children}
    </td>
  ),
  ul: ({ children, className }) => <ul className={className?.includes('contains-task-list') ? 'my-2 list-none ps-1' : 'my-2 list-disc ps-6'}>{children}</ul>,
  ol: ({ children }) => <ol className="my-2 list-decimal ps-6">{children}</ol>,
  li: ({ children, className, node }) =>
    className?.includes('task-list-item') ? (
      <li dir="auto" className="flex items-start gap-2">
        <TaskText.Provider value={plainText(node as HastNode | undefined).trim()}>{children}</TaskText.Provider>
      </li>
    ) : (
      <li dir="auto">{children}</li>
    ),
  input: ({ checked, type }) => (type === 'checkbox' ? <TaskBox checked={checked === true} /> : null),
  h1: ({ children }) => (
    <h1 dir="auto" className="mb-2 mt-4 text-2xl font-bold">
      {children}
    </h1>
  ),
  h2: ({ children }) => (
    <h2 dir="auto" className="mb-2 mt-4 text-xl font-semibold">
      {children}
    </h2>
  ),
  h3: ({ children }) => (
    <h3 dir="auto" className="mb-2 mt-3 text-lg font-semibold">
      {children}
    </h3>
  ),
  h4: ({ children }) => (
    <h4 dir="auto" className="mb-1 mt-3 font-semibold">
      {children}
    </h4>
  ),
  blockquote: ({ children }) => (
    <blockquote dir="auto" className="my-2 border-s-4 ps-3 text-muted-foreground">
      {children}
    </blockquote>
  ),
  p: ({ children }) => (
    <p dir="auto" className="my-2 leading-relaxed">
      {children}
    </p>
  ),
};

/** A task's check box: shown, named by the task, and not changed from here. */
function TaskBox({ checked }: { checked: boolean }) {
  const task = useContext(TaskText);
  return (
    <input
      type="checkbox"
      checked={checked}
      disabled
      aria-label={task ? `${task}: ${checked ? 'done' : 'not done'}` : checked ? 'Done' : 'Not done'}
      className="mt-1 h-4 w-4 shrink-0"
    />
  );
}

const inlineComponents: Components = {
  ...shared,
  p: ({ children }) => <>{children}</>,
};

/** A Markdown block with math; the text is used as given (callers protect amounts). */
export function MarkdownBlock({ text, className }: { text: string; className?: string }) {
  return (
    <div className={`[overflow-wrap:anywhere] ${className ?? ''}`} data-markdown="block">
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
