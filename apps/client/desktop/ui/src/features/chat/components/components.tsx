// The answer components: one renderer per node type. Every text they show
// goes through the one text renderer (Markdown with math); lists draw nothing
// when empty; absent optional props take the component's own defaults.

import { useEffect, useRef, useState, type ReactNode } from 'react';
import { trackEvent } from '../../../services/analytics/telemetry';
import { openOutside } from '../../../lib/openLink';
import { ArrowRightIcon, CheckIcon, CircleIcon, ExternalLinkIcon, InfoIcon, QuoteIcon, SpinnerIcon, TriangleIcon, XIcon } from '../../../ui/icons';
import { sanitizePanelHtml, panelReadsAsMarkdown } from '../../../lib/sanitize';
import { normaliseAnswerText, protectDollars, sortRows, splitTitle } from './answerText';
import { InlineMarkdown, MarkdownBlock, RenderedText } from './Markdown';

export type AnyProps = Record<string, unknown>;
export interface ComponentProps extends AnyProps {
  onAction?: (action: string) => void;
}

const SPACING: Record<string, string> = { none: '0', xs: '0.5rem', sm: '1rem', md: '1.5rem', lg: '2.5rem', xl: '3.5rem', '2xl': '5rem' };
const SECTION_SPACING: Record<string, string> = { ...SPACING, lg: '2rem', xl: '3rem', '2xl': '4rem' };
const PADDING: Record<string, string> = { none: 'p-0', sm: 'p-3', md: 'p-6', lg: 'p-8', xl: 'p-12' };

export function spacingOf(value: unknown, table: Record<string, string> = SPACING): string {
  return table[String(value)] ?? table.md;
}

const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

function Card({ spacing, className = '', children, ...rest }: { spacing: unknown; className?: string; children: ReactNode } & AnyProps) {
  return (
    <div className={`rounded-lg border bg-card text-card-foreground ${className}`} style={{ marginBottom: spacingOf(spacing) }} {...rest}>
      {children}
    </div>
  );
}

function Title({ value }: { value: unknown }) {
  if (!text(value)) return null;
  return (
    <h3 className="mb-3 text-lg font-semibold">
      <RenderedText text={value} />
    </h3>
  );
}

const INTENT_TEXT: Record<string, string> = {
  default: '',
  info: 'text-highlight',
  success: 'text-success',
  warning: 'text-warning',
  destructive: 'text-destructive',
};

// --- hero_section -------------------------------------------------------------
function HeroSection(props: ComponentProps) {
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

// --- data_grid ---------------------------------------------------------------
interface Column {
  key: string;
  label: string;
  sortable?: boolean;
}

function DataGrid(props: ComponentProps) {
  const columns = list<Column>(props.columns).filter((column) => column && typeof column.key === 'string');
  const rows = list<AnyProps>(props.rows).filter((row) => row !== null && typeof row === 'object');
  const [sortKey, setSortKey] = useState<string | null>(null);
  const [direction, setDirection] = useState<'asc' | 'desc'>('asc');
  if (columns.length === 0) return null;
  const sortable = props.isSortable === true;
  const click = (column: Column) => {
    if (!sortable || column.sortable !== true) return;
    if (sortKey === column.key) setDirection((value) => (value === 'asc' ? 'desc' : 'asc'));
    else {
      setSortKey(column.key);
      setDirection('asc');
    }
  };
  const shown = sortable ? sortRows(rows, sortKey, direction) : rows;
  return (
    <Card spacing={props.spacing} className="overflow-x-auto">
      <table className="w-full border-collapse text-sm">
        <thead>
          <tr>
            {columns.map((column) => {
              const active = sortable && sortKey === column.key;
              const sorts = sortable && column.sortable === true;
              return (
                <th
                  key={column.key}
                  scope="col"
                  dir="auto"
                  aria-sort={active ? (direction === 'asc' ? 'ascending' : 'descending') : sorts ? 'none' : undefined}
                  className={`border-b px-3 py-2 text-start font-semibold ${active ? 'bg-muted' : ''}`}
                >
                  {/* A sortable column's header is a button: the keyboard sorts too, and the header says the order. */}
                  {sorts ? (
                    <button type="button" onClick={() => click(column)} className="flex min-h-6 w-full items-center gap-1 text-start font-semibold hover:underline">
                      <RenderedText text={column.label} />
                      {active && <span aria-hidden="true">{direction === 'asc' ? '↑' : '↓'}</span>}
                    </button>
                  ) : (
                    <RenderedText text={column.label} />
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? (
            <tr>
              <td colSpan={columns.length} className="px-3 py-4 text-center text-muted-foreground">
                No data available
              </td>
            </tr>
          ) : (
            shown.map((row, index) => (
              <tr key={index} className="border-b last:border-b-0">
                {columns.map((column) => (
                  <td key={column.key} className="px-3 py-2">
                    {column.key in row ? <RenderedText text={String(row[column.key])} /> : '—'}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </Card>
  );
}

// --- metric_card -------------------------------------------------------------
const METRIC_BAR: Record<string, string> = { neutral: 'bg-gray-400', positive: 'bg-green-500', negative: 'bg-red-500' };
const METRIC_TEXT: Record<string, string> = { neutral: '', positive: 'text-success', negative: 'text-destructive' };
const TRENDS: Record<string, [string, string, string]> = {
  up: ['↑', 'Up', 'text-success'],
  down: ['↓', 'Down', 'text-destructive'],
  neutral: ['→', 'Stable', 'text-muted-foreground'],
};

function MetricCard(props: ComponentProps) {
  const intent = METRIC_BAR[String(props.colorIntent)] ? String(props.colorIntent) : 'neutral';
  const trend = TRENDS[String(props.trend)];
  return (
    <Card spacing={props.spacing} className="relative overflow-hidden p-5 pl-6" data-intent={intent}>
      <span className={`absolute inset-y-0 left-0 w-1 ${METRIC_BAR[intent]}`} aria-hidden="true" />
      <div className="text-sm text-muted-foreground">
        <RenderedText text={props.label} />
      </div>
      <div className={`mt-1 text-3xl font-bold ${METRIC_TEXT[intent]}`}>
        <RenderedText text={props.value} />
      </div>
      {trend && (
        <span className={`mt-2 inline-flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-xs ${trend[2]}`}>
          <span aria-hidden="true">{trend[0]}</span>
          {trend[1]}
        </span>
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

function SmartText(props: ComponentProps) {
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

// --- action_panel ------------------------------------------------------------
interface PanelButton {
  label: string;
  intent?: string;
  action: string;
}

const BUTTON_STYLE: Record<string, string> = {
  primary: 'bg-primary text-primary-foreground',
  destructive: 'bg-destructive text-destructive-foreground',
  secondary: 'border',
};

function ActionPanel(props: ComponentProps) {
  const buttons = list<PanelButton>(props.buttons).filter((button) => button && typeof button === 'object');
  if (buttons.length === 0) return null;
  return (
    <Card spacing={props.spacing} className="p-5">
      <Title value={props.title} />
      <div className="flex flex-wrap gap-2">
        {buttons.map((button, index) => {
          const intent = BUTTON_STYLE[String(button.intent)] ? String(button.intent) : 'secondary';
          return (
            <button
              key={index}
              type="button"
              data-intent={intent}
              className={`rounded-md px-3 py-1.5 text-sm ${BUTTON_STYLE[intent]}`}
              onClick={() => {
                trackEvent('Action Panel Button Clicked', { action: button.action, button_label: button.label, intent });
                props.onAction?.(button.action);
              }}
            >
              <RenderedText text={button.label} />
            </button>
          );
        })}
      </div>
    </Card>
  );
}

// --- custom_panel ------------------------------------------------------------
function CustomPanel(props: ComponentProps) {
  const html = text(props.html) ?? '';
  const ratio = text(props.aspectRatio) ?? '16/9';
  if (panelReadsAsMarkdown(html)) {
    const markdown = html.replace(/\\n/g, '\n').replace(/^#{1,6}[ \t]*OUTPUT\s*\(JSON only\)[^\n]*\n?/im, '');
    return (
      <Card spacing={props.spacing} className="p-5">
        <MarkdownBlock text={protectDollars(markdown)} />
      </Card>
    );
  }
  return (
    <Card spacing={props.spacing} className="w-full overflow-hidden">
      <div className="w-full" style={{ aspectRatio: /^[\d.]+\s*\/\s*[\d.]+$/.test(ratio) ? ratio : '16/9' }} dangerouslySetInnerHTML={{ __html: sanitizePanelHtml(html) }} />
    </Card>
  );
}

// --- info_card ---------------------------------------------------------------
const INFO_LAYOUT: Record<string, string> = { vertical: 'flex flex-col gap-3', horizontal: 'flex flex-wrap gap-6', grid: 'grid grid-cols-2 gap-4' };

function InfoCard(props: ComponentProps) {
  const items = list<{ label: string; value: string; intent?: string }>(props.items).filter((item) => item && typeof item === 'object');
  if (items.length === 0) return null;
  const layout = INFO_LAYOUT[String(props.layout)] ? String(props.layout) : 'vertical';
  return (
    <Card spacing={props.spacing} className="p-5">
      <Title value={props.title} />
      <div className={INFO_LAYOUT[layout]} data-layout={layout}>
        {items.map((item, index) => (
          <div key={index}>
            <div className="text-xs text-muted-foreground">
              <RenderedText text={item.label} />
            </div>
            <div className={`font-medium ${INTENT_TEXT[String(item.intent)] ?? ''}`}>
              <RenderedText text={item.value} />
            </div>
          </div>
        ))}
      </div>
    </Card>
  );
}

// --- alert_banner ------------------------------------------------------------
const ALERT: Record<string, { box: string; icon: ReactNode }> = {
  default: { box: 'border', icon: <InfoIcon className="text-highlight" /> },
  info: { box: 'border border-highlight/40', icon: <InfoIcon className="text-highlight" /> },
  success: { box: 'border border-green-500/40 bg-green-500/5', icon: <CheckIcon className="text-success" /> },
  warning: { box: 'border border-amber-500/40 bg-amber-500/5', icon: <TriangleIcon className="text-warning" /> },
  destructive: { box: 'border border-red-500/40 bg-red-500/5', icon: <XIcon className="text-destructive" /> },
};

function AlertBanner(props: ComponentProps) {
  const intent = ALERT[String(props.intent)] ? String(props.intent) : 'default';
  return (
    <div role="note" data-intent={intent} className={`flex gap-3 rounded-lg p-4 ${ALERT[intent].box}`} style={{ marginBottom: spacingOf(props.spacing) }}>
      <span className="mt-0.5 shrink-0">{ALERT[intent].icon}</span>
      <div>
        {text(props.title) && (
          <div className="font-semibold">
            <RenderedText text={props.title} />
          </div>
        )}
        <div className="text-sm">
          <RenderedText text={props.message} />
        </div>
      </div>
    </div>
  );
}

// --- accordion ---------------------------------------------------------------
interface AccordionSection {
  title: string;
  content: string;
  defaultOpen?: boolean;
}

/** Which sections are open at start: the first marked one for "single", every marked one for "multiple". */
export function initiallyOpen(sections: AccordionSection[], type: unknown): Set<number> {
  const marked = sections.map((section, index) => (section.defaultOpen === true ? index : -1)).filter((index) => index >= 0);
  return new Set(type === 'multiple' ? marked : marked.slice(0, 1));
}

function Accordion(props: ComponentProps) {
  const sections = list<AccordionSection>(props.sections).filter((section) => section && typeof section === 'object');
  const multiple = props.type === 'multiple';
  const [open, setOpen] = useState<Set<number>>(() => initiallyOpen(sections, props.type));
  if (sections.length === 0) return null;
  const toggle = (index: number, title: string) => {
    trackEvent('Accordion Section Toggled', { section_title: title, expanded: true });
    setOpen((current) => {
      const next = new Set(multiple ? current : []);
      if (current.has(index)) next.delete(index);
      else next.add(index);
      return next;
    });
  };
  return (
    <Card spacing={props.spacing} className="px-5 py-3">
      <Title value={props.title} />
      {sections.map((section, index) => {
        const expanded = open.has(index);
        const id = `accordion-${index}-${String(section.title).length}`;
        return (
          <div key={index} className="border-b last:border-b-0">
            <h4>
              <button
                type="button"
                aria-expanded={expanded}
                onClick={() => toggle(index, section.title)}
                className="flex w-full items-center justify-between py-3 text-left font-medium"
              >
                <span>
                  <RenderedText text={section.title} />
                </span>
                <span aria-hidden="true">{expanded ? '−' : '+'}</span>
              </button>
            </h4>
            {expanded && (
              <div role="region" aria-label={String(section.title)} data-section={id} className="pb-3">
                <MarkdownBlock text={protectDollars(text(section.content) ?? '')} />
              </div>
            )}
          </div>
        );
      })}
    </Card>
  );
}

// --- step_list ---------------------------------------------------------------
const STEP_ICON: Record<string, ReactNode> = {
  pending: <CircleIcon className="text-muted-foreground" aria-label="pending" />,
  current: <SpinnerIcon className="animate-spin text-highlight" aria-label="current" />,
  complete: <CheckIcon className="text-success" aria-label="complete" />,
  error: <XIcon className="text-destructive" aria-label="error" />,
};

function StepList(props: ComponentProps) {
  const steps = list<{ title: string; description?: string; status?: string }>(props.steps).filter((step) => step && typeof step === 'object');
  if (steps.length === 0) return null;
  const horizontal = props.orientation === 'horizontal';
  return (
    <Card spacing={props.spacing} className="p-5">
      <Title value={props.title} />
      <ol className={horizontal ? 'flex gap-4 overflow-x-auto' : 'flex flex-col'} data-orientation={horizontal ? 'horizontal' : 'vertical'}>
        {steps.map((step, index) => {
          const status = STEP_ICON[String(step.status)] ? String(step.status) : 'pending';
          return (
            <li key={index} data-status={status} className={horizontal ? 'flex min-w-[120px] flex-col items-center text-center' : 'relative flex gap-3 pb-4 last:pb-0'}>
              <span className="relative flex flex-col items-center">
                {STEP_ICON[status]}
                {!horizontal && index < steps.length - 1 && <span className="mt-1 w-px flex-1 bg-border" aria-hidden="true" />}
              </span>
              <span>
                <span className="font-medium">
                  <RenderedText text={step.title} />
                </span>
                {text(step.description) && (
                  <span className="block text-sm text-muted-foreground">
                    <RenderedText text={step.description} />
                  </span>
                )}
              </span>
            </li>
          );
        })}
      </ol>
    </Card>
  );
}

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

function CodeDisplay(props: ComponentProps) {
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

// --- comparison --------------------------------------------------------------
function Comparison(props: ComponentProps) {
  const items = list<{ name: string; features?: { label: string; value: string | boolean }[]; highlighted?: boolean }>(props.items).filter(
    (item) => item && typeof item === 'object',
  );
  if (items.length === 0) return null;
  return (
    <div style={{ marginBottom: spacingOf(props.spacing) }}>
      <Title value={props.title} />
      <div className="grid gap-4" style={{ gridTemplateColumns: `repeat(${items.length}, minmax(0, 1fr))` }}>
        {items.map((item, index) => (
          <div key={index} data-highlighted={item.highlighted === true} className={`rounded-lg border p-4 ${item.highlighted ? 'border-primary bg-primary/5' : ''}`}>
            {item.highlighted && <span className="mb-2 inline-block rounded-full bg-primary px-2 py-0.5 text-xs text-primary-foreground">Recommended</span>}
            <h4 className="mb-3 font-semibold">
              <RenderedText text={item.name} />
            </h4>
            <dl className="flex flex-col gap-2 text-sm">
              {list<{ label: string; value: string | boolean }>(item.features).map((feature, featureIndex) => (
                <div key={featureIndex} className="flex justify-between gap-2">
                  <dt className="text-muted-foreground">
                    <RenderedText text={feature.label} />
                  </dt>
                  <dd>
                    {feature.value === true ? (
                      <CheckIcon className="text-success" aria-label="yes" />
                    ) : feature.value === false ? (
                      <XIcon className="opacity-30" aria-label="no" />
                    ) : (
                      <RenderedText text={feature.value} />
                    )}
                  </dd>
                </div>
              ))}
            </dl>
          </div>
        ))}
      </div>
    </div>
  );
}

// --- progress_card -----------------------------------------------------------
const PROGRESS_FILL: Record<string, string> = { idle: 'bg-muted-foreground/40', active: 'bg-highlight', complete: 'bg-green-500', error: 'bg-red-500' };
const PROGRESS_ICON: Record<string, ReactNode> = {
  active: <SpinnerIcon className="animate-spin text-highlight" aria-label="active" />,
  complete: <CheckIcon className="text-success" aria-label="complete" />,
  error: <XIcon className="text-destructive" aria-label="error" />,
};

function ProgressCard(props: ComponentProps) {
  const status = PROGRESS_FILL[String(props.status)] ? String(props.status) : 'idle';
  const raw = typeof props.value === 'number' && Number.isFinite(props.value) ? props.value : 0;
  const value = Math.min(100, Math.max(0, raw));
  return (
    <Card spacing={props.spacing} className="p-5" data-status={status}>
      <div className="flex items-center justify-between gap-2">
        <span className="flex items-center gap-2 font-medium">
          <RenderedText text={props.title} />
          {PROGRESS_ICON[status]}
        </span>
        <span className="text-sm tabular-nums">{`${raw}%`}</span>
      </div>
      {text(props.description) && (
        <p className="mt-1 text-sm text-muted-foreground">
          <RenderedText text={props.description} />
        </p>
      )}
      <div
        className="mt-3 h-2 overflow-hidden rounded-full bg-muted"
        role="progressbar"
        aria-label={text(props.title) || 'Progress'}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={value}
      >
        <div className={`h-full ${PROGRESS_FILL[status]}`} style={{ width: `${value}%` }} />
      </div>
    </Card>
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

function QuoteBlock(props: ComponentProps) {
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

// --- link_list ---------------------------------------------------------------
interface LinkItem {
  label: string;
  url?: string;
  action?: string;
  description?: string;
}

function LinkList(props: ComponentProps) {
  const links = list<LinkItem>(props.links).filter((link) => link && typeof link === 'object');
  if (links.length === 0) return null;
  const grid = props.layout === 'grid';
  const open = (link: LinkItem) => {
    const url = text(link.url);
    trackEvent('Link List Item Clicked', { label: link.label, has_url: Boolean(url), has_action: Boolean(text(link.action)) });
    if (url) {
      // Only web and mail addresses leave the application; anything else is not opened.
      if (/^(?:https?:\/\/|mailto:)/i.test(url.trim())) void openOutside(url.trim());
      else console.warn('[LinkList] Not opening an address that is not a web or mail address');
    } else if (text(link.action)) {
      props.onAction?.(String(link.action));
    }
  };
  return (
    <div style={{ marginBottom: spacingOf(props.spacing) }}>
      <Title value={props.title} />
      <div className={grid ? 'grid grid-cols-2 gap-2' : 'flex flex-col gap-2'} data-layout={grid ? 'grid' : 'list'}>
        {links.map((link, index) => (
          <button key={index} type="button" onClick={() => open(link)} className="flex w-full items-center justify-between gap-3 rounded-lg border p-3 text-left hover:bg-muted">
            <span>
              <span className="block font-medium">
                <RenderedText text={link.label} />
              </span>
              {text(link.description) && (
                <span className="block text-sm text-muted-foreground">
                  <RenderedText text={link.description} />
                </span>
              )}
            </span>
            {text(link.url) ? <ExternalLinkIcon aria-label="opens outside" /> : <ArrowRightIcon aria-hidden="true" />}
          </button>
        ))}
      </div>
    </div>
  );
}

export const AnswerComponents = {
  HeroSection,
  DataGrid,
  MetricCard,
  SmartText,
  ActionPanel,
  CustomPanel,
  InfoCard,
  AlertBanner,
  Accordion,
  StepList,
  CodeDisplay,
  Comparison,
  ProgressCard,
  QuoteBlock,
  LinkList,
};
