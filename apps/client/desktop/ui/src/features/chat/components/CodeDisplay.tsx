// The answer's code blocks, each with its copy button.

import { useEffect, useRef, useState } from 'react';
import { trackEvent } from '../../../services/analytics/telemetry';
import { type ComponentProps, spacingOf, list, text } from './answerShared';

// --- code_display ------------------------------------------------------------
function useCopied(): [boolean, (value: string, onCopied?: () => void) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = (value: string, onCopied?: () => void) => {
    navigator.clipboard
      ?.writeText(value)
      .then(() => {
        onCopied?.();
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      })
      .catch(() => undefined);
  };
  return [copied, copy];
}

function CodeBlock({ block, numbered }: { block: { code: string; language?: string; filename?: string }; numbered: boolean }) {
  const [copied, copy] = useCopied();
  const language = text(block.language) ?? 'text';
  const code = String(block.code ?? '');
  return (
    <div className="overflow-hidden rounded-lg border">
      <div className="flex items-center justify-between border-b bg-muted px-3 py-1.5 text-xs">
        <span className="flex items-center gap-2">
          {/* Two separate words to a screen reader too: "run.sh sh", never "run.shsh". */}
          {text(block.filename) && <span className="font-mono">{`${block.filename} `}</span>}
          <span className="text-muted-foreground">{language}</span>
        </span>
        <button type="button" onClick={() => copy(code, () => trackEvent('Code Block Copied', { language, code_length: code.length }))}>
          {copied ? 'Copied' : 'Copy'}
        </button>
      </div>
      <pre tabIndex={0} role="region" aria-label={`Code, ${text(block.filename) ?? language}`} className="overflow-x-auto p-3 font-mono text-sm">
        <code>
          {code.split('\n').map((line, index) => (
            <div key={index} className="flex min-h-[1.25rem]">
              {numbered && <span className="mr-4 inline-block w-8 shrink-0 select-none text-right text-muted-foreground">{index + 1}</span>}
              <span className="whitespace-pre">{line}</span>
            </div>
          ))}
        </code>
      </pre>
    </div>
  );
}

export function CodeDisplay(props: ComponentProps) {
  const blocks = list<{ code: string; language?: string; filename?: string }>(props.blocks).filter((block) => block && typeof block === 'object');
  if (blocks.length === 0) return null;
  return (
    <div className="flex flex-col gap-3" style={{ marginBottom: spacingOf(props.spacing) }}>
      {blocks.map((block, index) => (
        <CodeBlock key={index} block={block} numbered={props.showLineNumbers !== false} />
      ))}
    </div>
  );
}
