// The answer's lists: the accordion, the step list and the link list.

import { useState, type ReactNode } from 'react';
import { trackEvent } from '../../../services/analytics/telemetry';
import { openOutside } from '../../../lib/openLink';
import { ArrowRightIcon, CheckIcon, CircleIcon, ExternalLinkIcon, SpinnerIcon, XIcon } from '../../../ui/icons';
import { protectDollars } from './answerText';
import { MarkdownBlock, RenderedText } from './Markdown';
import { type ComponentProps, spacingOf, list, text, Card, Title } from './answerShared';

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

export function Accordion(props: ComponentProps) {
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

export function StepList(props: ComponentProps) {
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

// --- link_list ---------------------------------------------------------------
interface LinkItem {
  label: string;
  url?: string;
  action?: string;
  description?: string;
}

export function LinkList(props: ComponentProps) {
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
