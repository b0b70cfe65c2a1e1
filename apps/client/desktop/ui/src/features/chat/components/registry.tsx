// The renderer of each node type of the canvas document.

import type { ComponentType } from 'react';
import { AnswerComponents } from './index';
import { UserPrompt } from './UserPrompt';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Renderer = ComponentType<any>;

export const RENDERERS: Readonly<Record<string, Renderer>> = Object.freeze({
  hero_section: AnswerComponents.HeroSection,
  data_grid: AnswerComponents.DataGrid,
  metric_card: AnswerComponents.MetricCard,
  smart_text: AnswerComponents.SmartText,
  action_panel: AnswerComponents.ActionPanel,
  custom_panel: AnswerComponents.CustomPanel,
  info_card: AnswerComponents.InfoCard,
  alert_banner: AnswerComponents.AlertBanner,
  accordion: AnswerComponents.Accordion,
  step_list: AnswerComponents.StepList,
  code_display: AnswerComponents.CodeDisplay,
  comparison: AnswerComponents.Comparison,
  progress_card: AnswerComponents.ProgressCard,
  quote_block: AnswerComponents.QuoteBlock,
  link_list: AnswerComponents.LinkList,
  user_prompt: UserPrompt,
});

/** The renderer of a node type; an unknown type logs and draws nothing. */
export function rendererFor(type: string): Renderer | null {
  const renderer = Object.prototype.hasOwnProperty.call(RENDERERS, type) ? RENDERERS[type] : undefined;
  if (!renderer) {
    console.warn(`Unknown component type: ${type}`);
    return null;
  }
  return renderer;
}
