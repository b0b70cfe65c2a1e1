// Final props of an answer component: the type's defaults, overlaid by the
// component's props, then its content text placed where the type keeps it
// (read into rows, buttons, steps ... for the structured types).

export type Props = Record<string, unknown>;

export const COMPONENT_TYPES = [
  'hero_section',
  'data_grid',
  'metric_card',
  'smart_text',
  'action_panel',
  'custom_panel',
  'info_card',
  'alert_banner',
  'accordion',
  'step_list',
  'code_display',
  'comparison',
  'progress_card',
  'quote_block',
  'link_list',
  'user_prompt',
] as const;

export type ComponentType = (typeof COMPONENT_TYPES)[number];

const DEFAULTS: Record<string, () => Props> = {
  hero_section: () => ({ title: '' }),
  data_grid: () => ({ content: '', columns: [], rows: [] }),
  metric_card: () => ({ value: '', label: '' }),
  smart_text: () => ({ content: '' }),
  action_panel: () => ({ content: '', buttons: [] }),
  custom_panel: () => ({ content: '' }),
  info_card: () => ({ content: '', items: [] }),
  alert_banner: () => ({ message: '', intent: 'info' }),
  accordion: () => ({ content: '', sections: [] }),
  step_list: () => ({ content: '', steps: [] }),
  code_display: () => ({ content: '', blocks: [] }),
  comparison: () => ({ content: '', items: [] }),
  progress_card: () => ({ title: '', value: 0 }),
  quote_block: () => ({ quote: '' }),
  link_list: () => ({ content: '', links: [] }),
  user_prompt: () => ({ content: '' }),
};

const TEXT_FIELD: Record<string, string> = {
  hero_section: 'title',
  metric_card: 'value',
  alert_banner: 'message',
  quote_block: 'quote',
};

export function defaultProps(type: string): Props {
  return (DEFAULTS[type] ?? (() => ({ content: '' })))();
}

/** The prop that live chunks of a component of this type grow. */
export function textField(type: string): string {
  return TEXT_FIELD[type] ?? 'content';
}

function lines(text: string): string[] {
  return text.split('\n');
}

/** Parts of a text cut at lines of exactly three hyphens; blank parts dropped. */
function hyphenBlocks(text: string): string[] {
  const parts: string[][] = [[]];
  for (const line of lines(text)) {
    if (line === '---') parts.push([]);
    else parts[parts.length - 1].push(line);
  }
  return parts.map((part) => part.join('\n')).filter((part) => part.trim() !== '');
}

export function readSteps(text: string) {
  const steps: { title: string; status: 'pending' }[] = [];
  for (const line of lines(text)) {
    const match = /^\s*(?:\d+\.|[-*•]|#{1,4} )(.*)$/.exec(line);
    if (!match) continue;
    const title = match[1].trim();
    if (title !== '') steps.push({ title, status: 'pending' });
  }
  return steps;
}

export function readAccordion(text: string) {
  return hyphenBlocks(text).map((part, r) => {
    const partLines = part.trim().split('\n');
    const question = partLines.find((line) => /^q:/i.test(line));
    const answer = partLines.find((line) => /^a:/i.test(line));
    if (question !== undefined && answer !== undefined) {
      return { title: question.slice(2).trimStart(), content: answer.slice(2).trimStart(), defaultOpen: r === 0 };
    }
    const rest = partLines.slice(1).join('\n').trim();
    return { title: partLines[0] || 'Section', content: rest || part.trim(), defaultOpen: r === 0 };
  });
}

function stripBullet(line: string): string {
  return line.replace(/^\s*\d+\.\s*/, '').replace(/^\s*[-+]\s+/, '');
}

export function readLabelLines(text: string) {
  const items: { label: string; value: string }[] = [];
  for (const raw of lines(text)) {
    if (!raw.includes(':')) continue;
    const line = stripBullet(raw);
    let label: string;
    let value: string;
    const emphasised = /^\*\*([^*]+)\*\*:(.*)$/.exec(line) ?? /^\*([^*]+)\*:(.*)$/.exec(line);
    if (emphasised) {
      label = emphasised[1];
      value = emphasised[2].trim();
    } else {
      const cut = line.indexOf(':');
      if (cut < 0) continue;
      label = line.slice(0, cut).trim();
      if (label.startsWith('**')) label = label.slice(2);
      if (label.endsWith('**')) label = label.slice(0, -2);
      if (label.startsWith('*')) label = label.slice(1);
      if (label.endsWith('*')) label = label.slice(0, -1);
      label = label.trim();
      value = line.slice(cut + 1).trim();
    }
    if (label !== '' && value !== '') items.push({ label, value });
  }
  return items;
}

function pipeParts(line: string): string[] {
  return line.split('|').map((part) => part.trim());
}

export function readLinkLines(text: string) {
  return lines(text)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const [label, url, description] = pipeParts(line);
      const link: { label: string; url?: string; description?: string } = { label: label || 'Link' };
      if (url !== undefined) link.url = url;
      if (description !== undefined) link.description = description;
      return link;
    });
}

export function readButtonLines(text: string) {
  return lines(text)
    .filter((line) => line.trim() !== '')
    .map((line) => {
      const [first, intent, action] = pipeParts(line);
      const label = first || 'Action';
      return { label, intent: intent || 'secondary', action: action || label.toLowerCase().replace(/\s+/g, '_') };
    });
}

export function readPipeTable(text: string) {
  const tableLines = lines(text).filter((line) => line.includes('|'));
  if (tableLines.length < 2) {
    return { columns: [{ key: 'content', label: 'Content', sortable: false }], rows: [{ content: text }] };
  }
  const cells = (line: string) => pipeParts(line).filter((cell) => cell !== '');
  const columns = cells(tableLines[0]).map((label) => ({ key: label.toLowerCase().replace(/\s+/g, '_'), label, sortable: true }));
  const rows = tableLines.slice(2).map((line) => {
    const values = cells(line);
    const row: Record<string, string> = {};
    columns.forEach((column, index) => (row[column.key] = values[index] ?? ''));
    return row;
  });
  return { columns, rows };
}

function featureValue(text: string): string | boolean {
  const lower = text.toLowerCase();
  if (lower === 'yes' || lower === 'true') return true;
  if (lower === 'no' || lower === 'false') return false;
  return text;
}

export function readOptionBlocks(text: string) {
  return hyphenBlocks(text).map((part, r) => {
    const partLines = part
      .trim()
      .split('\n')
      .map((line) => line.trim());
    const features: { label: string; value: string | boolean }[] = [];
    for (const raw of partLines.slice(1)) {
      if (raw === '') continue;
      const line = raw
        .replace(/^\d+\.\s*/, '')
        .replace(/^[-+]\s*/, '')
        .trim();
      const match = /^(\*{0,2}[^*:]+\*{0,2}):(.*)$/.exec(line);
      if (!match || match[1].length >= 50) continue;
      features.push({ label: match[1], value: featureValue(match[2].trim()) });
    }
    return { name: partLines[0] || `Option ${r + 1}`, features, highlighted: r === 0 };
  });
}

/** Final props of a component: defaults, its props, then its content placed by type. */
export function mapContent(type: string, props: unknown, content: unknown): Props {
  const given = props && typeof props === 'object' && !Array.isArray(props) ? (props as Props) : {};
  const result: Props = { ...defaultProps(type), ...given };
  if (typeof content !== 'string' || content === '') return result;
  switch (type) {
    case 'data_grid':
      return { ...result, ...readPipeTable(content) };
    case 'action_panel':
      return { ...result, buttons: readButtonLines(content) };
    case 'info_card':
      return { ...result, items: readLabelLines(content) };
    case 'accordion':
      return { ...result, sections: readAccordion(content) };
    case 'step_list':
      return { ...result, steps: readSteps(content) };
    case 'comparison':
      return { ...result, items: readOptionBlocks(content) };
    case 'code_display':
      return {
        ...result,
        blocks: [
          {
            code: content,
            language: typeof result.language === 'string' ? result.language : 'text',
            filename: result.filename,
          },
        ],
      };
    case 'link_list':
      return { ...result, links: Array.isArray(given.links) && given.links.length > 0 ? given.links : readLinkLines(content) };
    case 'progress_card':
      return { ...result, content };
    default:
      return { ...result, [textField(type)]: content };
  }
}
