// The answer components: one renderer per node type. Every text they show
// goes through the one text renderer (Markdown with math); lists draw nothing
// when empty; absent optional props take the component's own defaults.

import { HeroSection, SmartText, QuoteBlock } from './TextBlocks';
import { DataGrid, MetricCard, Comparison, ProgressCard } from './DataBlocks';
import { ActionPanel, CustomPanel, InfoCard, AlertBanner } from './Panels';
import { Accordion, StepList, LinkList } from './Lists';
import { CodeDisplay } from './CodeDisplay';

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
