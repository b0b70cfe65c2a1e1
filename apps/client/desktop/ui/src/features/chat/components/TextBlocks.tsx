// The answer's headline and text blocks: the hero section, the smart text
// (sections of prose with headings) and the quote block.

import type { ReactNode } from 'react';
import { QuoteIcon } from '../../../ui/icons';
import { normaliseAnswerText, splitTitle } from './answerText';
import { InlineMarkdown, MarkdownBlock, RenderedText } from './Markdown';
import { type ComponentProps, SECTION_SPACING, PADDING, spacingOf, list, text, Card } from './answerShared';

// --- hero_section -------------------------------------------------------------
export function HeroSection(props: ComponentProps) {
  const background = text(props.backgroundImage) ?? 'none';
  const fill = background === 'abstract' ? 'bg-gradient-to-br from-primary/15 via-primary/5 to-transparent' : background === 'minimal' ? 'bg-muted' : '';
  return (
    <Card spacing={props.spacing} className={`${PADDING[String(props.padding)] ?? PADDING.md} ${fill}`} data-background={background}>
      <span className="mb-3 inline-block rounded-full border px-2 py-0.5 text-xs">Overview</span>
      <h2 className="text-3xl font-bold tracking-tight">
        <RenderedText text={props.title} />
      </h2>
      {text(props.subtitle) && (
        <p className="mt-2 text-lg text-muted-foreground">
          <RenderedText text={props.subtitle} />
        </p>
      )}
    </Card>
  );
}

// --- smart_text --------------------------------------------------------------
const TEXT_SIZE: Record<string, string> = { sm: 'text-sm', base: 'text-base', lg: 'text-lg', xl: 'text-xl' };
const HEADING_SCALE: Record<string, string> = { h1: 'text-3xl font-bold', h2: 'text-2xl font-semibold', h3: 'text-xl font-semibold', h4: 'text-lg font-semibold' };
const SMALLER: Record<string, string> = { h1: 'h2', h2: 'h3', h3: 'h4', h4: 'h4' };

function Heading({ level, className, children }: { level: string; className?: string; children: ReactNode }) {
  const Tag = (['h1', 'h2', 'h3', 'h4'].includes(level) ? level : 'h2') as 'h1';
  return <Tag className={className}>{children}</Tag>;
}

interface Section {
  title?: string;
  headingLevel?: string;
  content?: string;
  actions?: { label: string; action: string; intent?: string }[];
  spacing?: string;
}

export function SmartText(props: ComponentProps) {
  const content = normaliseAnswerText(text(props.content) ?? '');
  const { title, body } = splitTitle(content);
  const level = ['h1', 'h2', 'h3', 'h4'].includes(String(props.headingLevel)) ? String(props.headingLevel) : 'h2';
  const size = TEXT_SIZE[String(props.textSize)] ?? TEXT_SIZE.base;
  const sections = list<Section>(props.sections).filter((section) => section && typeof section === 'object');
  const padding = props.padding === undefined ? '' : (PADDING[String(props.padding)] ?? '');
  const titleHeading = title !== undefined && (
    <Heading level={level} className={`mb-3 ${HEADING_SCALE[level]}`}>
      <RenderedText text={title} />
    </Heading>
  );
  if (props.variant === 'list') {
    const items = content
      .split('\n')
      .filter((line) => line.trim() !== '')
      .map((line) => line.replace(/^\s*[-*•]\s*/, ''));
    return (
      <ul className={`flex flex-col gap-2 ${size} ${padding}`} style={{ marginBottom: spacingOf(props.spacing) }}>
        {items.map((item, index) => (
          <li key={index} className="flex items-start gap-2">
            <span className="mt-2 h-1.5 w-1.5 shrink-0 rounded-full bg-foreground" aria-hidden="true" />
            <span>
              <InlineMarkdown text={item} />
            </span>
          </li>
        ))}
      </ul>
    );
  }
  if (sections.length > 0) {
    return (
      <article className={`${size} ${padding}`} style={{ marginBottom: spacingOf(props.spacing) }}>
        {titleHeading}
        {sections.map((section, index) => {
          const sectionLevel = ['h1', 'h2', 'h3', 'h4'].includes(String(section.headingLevel)) ? String(section.headingLevel) : 'h2';
          const actions = list<{ label: string; action: string; intent?: string }>(section.actions);
          return (
            <section key={index} style={{ marginBottom: spacingOf(section.spacing, SECTION_SPACING) }}>
              {text(section.title) && (
                <div className="mb-2 flex flex-wrap items-center justify-between gap-2">
                  <Heading level={sectionLevel} className={HEADING_SCALE[SMALLER[level]]}>
                    <RenderedText text={section.title} />
                  </Heading>
                  {actions.length > 0 && (
                    <div className="flex gap-2">
                      {actions.map((action, actionIndex) => (
                        <button
                          key={actionIndex}
                          type="button"
                          onClick={() => props.onAction?.(action.action)}
                          className={`rounded-md px-2 py-1 text-xs ${action.intent === 'primary' ? 'bg-primary text-primary-foreground' : 'border'}`}
                        >
                          {action.label}
                        </button>
                      ))}
                    </div>
                  )}
                </div>
              )}
              <MarkdownBlock text={normaliseAnswerText(text(section.content) ?? '')} />
            </section>
          );
        })}
      </article>
    );
  }
  return (
    <article className={`${size} ${padding}`} style={{ marginBottom: spacingOf(props.spacing) }}>
      {titleHeading}
      <MarkdownBlock text={body} />
    </article>
  );
}

// --- quote_block -------------------------------------------------------------
const QUOTE_BORDER: Record<string, string> = {
  default: 'border-l-highlight',
  info: 'border-l-highlight',
  success: 'border-l-green-500',
  warning: 'border-l-amber-500',
  destructive: 'border-l-red-500',
};

export function QuoteBlock(props: ComponentProps) {
  const intent = QUOTE_BORDER[String(props.intent)] ? String(props.intent) : 'default';
  const author = text(props.author);
  const source = text(props.source);
  return (
    <Card spacing={props.spacing} className={`relative border-l-4 p-5 ${QUOTE_BORDER[intent]}`} data-intent={intent}>
      <QuoteIcon className="absolute right-4 top-4 h-8 w-8 opacity-10" />
      <blockquote className="text-xl italic">
        <RenderedText text={props.quote} />
      </blockquote>
      {(author || source) && (
        <p className="mt-3 text-sm">
          {author && (
            <span className="font-medium">
              <RenderedText text={author} />
            </span>
          )}
          {author && source && ' — '}
          {source && (
            <span className="text-muted-foreground">
              <RenderedText text={source} />
            </span>
          )}
        </p>
      )}
    </Card>
  );
}
