// The answer's panels: the action panel, the custom panel (cleaned HTML or
// Markdown), the info card and the alert banner.

import type { ReactNode } from 'react';
import { trackEvent } from '../../../services/analytics/telemetry';
import { CheckIcon, InfoIcon, TriangleIcon, XIcon } from '../../../ui/icons';
import { sanitizePanelHtml, panelReadsAsMarkdown } from '../../../lib/sanitize';
import { protectDollars } from './answerText';
import { MarkdownBlock, RenderedText } from './Markdown';
import { type ComponentProps, spacingOf, list, text, Card, Title, INTENT_TEXT } from './answerShared';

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

export function ActionPanel(props: ComponentProps) {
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
export function CustomPanel(props: ComponentProps) {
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

export function InfoCard(props: ComponentProps) {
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

export function AlertBanner(props: ComponentProps) {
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
