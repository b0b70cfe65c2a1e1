import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { loadMarkdownRenderer } from './Markdown';
import { COMPONENT_TYPES } from '../contentMapper';
import { RENDERERS, rendererFor } from './registry';
import * as telemetry from '../../../services/analytics/telemetry';

afterEach(() => vi.restoreAllMocks());

// Drawn as on the canvas once its answer renderer has come.
beforeAll(async () => {
  await loadMarkdownRenderer();
});

function draw(type: string, props: Record<string, unknown>) {
  const Renderer = rendererFor(type)!;
  return render(<Renderer {...props} />);
}

// One filled document per kind: what each must show.
const FILLED: [string, Record<string, unknown>, string[]][] = [
  ['hero_section', { title: 'Quarterly review', subtitle: 'All **numbers** in', backgroundImage: 'abstract' }, ['Overview', 'Quarterly review', 'numbers']],
  [
    'data_grid',
    {
      columns: [
        { key: 'name', label: 'Name' },
        { key: 'age', label: 'Age' },
      ],
      rows: [{ name: 'Ada', age: 36 }, { name: 'Lin' }],
    },
    ['Name', 'Ada', '36', '—'],
  ],
  ['metric_card', { value: '42 %', label: 'Share', trend: 'up', colorIntent: 'positive' }, ['42 %', 'Share', 'Up']],
  ['smart_text', { content: '**Overview**\n\nThe plan has *two* parts.' }, ['Overview', 'The plan has two parts.']],
  ['action_panel', { title: 'Next', buttons: [{ label: 'Deploy', intent: 'primary', action: 'deploy' }] }, ['Next', 'Deploy']],
  ['custom_panel', { html: '<div><p>Diagram text</p></div>' }, ['Diagram text']],
  ['info_card', { title: 'Facts', items: [{ label: 'Owner', value: 'Ada', intent: 'success' }], layout: 'grid' }, ['Facts', 'Owner', 'Ada']],
  ['alert_banner', { title: 'Heads up', message: 'Disk is full', intent: 'warning' }, ['Heads up', 'Disk is full']],
  ['accordion', { title: 'FAQ', sections: [{ title: 'Why?', content: 'Because.', defaultOpen: true }] }, ['FAQ', 'Why?', 'Because.']],
  [
    'step_list',
    {
      title: 'Steps',
      steps: [
        { title: 'Pack', status: 'complete' },
        { title: 'Go', description: 'then leave', status: 'current' },
      ],
    },
    ['Steps', 'Pack', 'Go', 'then leave'],
  ],
  ['code_display', { blocks: [{ code: 'let x = 1;\n\nx += 1;', language: 'ts', filename: 'a.ts' }] }, ['a.ts', 'ts', 'let x = 1;', 'Copy']],
  [
    'comparison',
    {
      title: 'Options',
      items: [
        {
          name: 'Plan A',
          features: [
            { label: 'Fast', value: true },
            { label: 'Cost', value: '$5' },
          ],
          highlighted: true,
        },
        { name: 'Plan B', features: [] },
      ],
    },
    ['Options', 'Plan A', 'Recommended', 'Cost', '$5', 'Plan B'],
  ],
  ['progress_card', { title: 'Upload', value: 40, description: 'halfway-ish', status: 'active' }, ['Upload', '40%', 'halfway-ish']],
  ['quote_block', { quote: 'Less is more', author: 'Mies', source: 'Interview' }, ['Less is more', 'Mies', ' — ', 'Interview']],
  ['link_list', { title: 'Read', links: [{ label: 'Docs', url: 'https://example.org', description: 'the manual' }] }, ['Read', 'Docs', 'the manual']],
  ['user_prompt', { content: 'What is new?', timestamp: Date.UTC(2026, 0, 1, 9, 5) }, ['What is new?']],
];

// Kinds that list things draw nothing with an empty list.
const EMPTY: [string, Record<string, unknown>][] = [
  ['data_grid', { columns: [], rows: [] }],
  ['action_panel', { title: 'x', buttons: [] }],
  ['info_card', { title: 'x', items: [] }],
  ['accordion', { title: 'x', sections: [] }],
  ['step_list', { title: 'x' }],
  ['code_display', { blocks: [] }],
  ['comparison', { items: [] }],
  ['link_list', { links: [] }],
  ['user_prompt', { content: '', attachments: [] }],
];

describe('answer components', () => {
  it('every document type has its renderer; an unknown type logs and has none', () => {
    expect(Object.keys(RENDERERS).sort()).toEqual([...COMPONENT_TYPES].sort());
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(rendererFor('hologram')).toBeNull();
    expect(rendererFor('constructor')).toBeNull();
    expect(warn).toHaveBeenCalledWith('Unknown component type: hologram');
  });

  it.each(FILLED)('%s shows its props', (type, props, texts) => {
    const { container } = draw(type, props);
    for (const text of texts) expect(container.textContent).toContain(text);
  });

  it.each(EMPTY)('%s with an empty list draws nothing', (type, props) => {
    const { container } = draw(type, props);
    expect(container.innerHTML).toBe('');
  });

  it('a data grid with no rows says so across all columns', () => {
    draw('data_grid', {
      columns: [
        { key: 'a', label: 'A' },
        { key: 'b', label: 'B' },
      ],
      rows: [],
    });
    expect(screen.getByText('No data available').getAttribute('colspan')).toBe('2');
  });
});

describe('text rendering', () => {
  it('amounts stay plain while a formula that starts with a letter is typeset', () => {
    const { container } = draw('smart_text', { content: 'It costs $5 or $10 and grows as $x^2$.' });
    expect(container.textContent).toContain('$5 or $10');
    expect(container.querySelectorAll('.katex')).toHaveLength(1);
  });

  it('a formula that cannot be typeset shows its source in red with the error as tooltip and the text goes on', () => {
    const { container } = draw('smart_text', { content: 'Before $\\frac{1}$ after' });
    const error = container.querySelector('.katex-error') as HTMLElement;
    expect(error).not.toBeNull();
    expect(error.getAttribute('title')).toMatch(/ParseError/);
    expect(error.style.color).toMatch(/rgb\(204, 0, 0\)|#cc0000/);
    expect(container.textContent).toContain('after');
  });

  it('Markdown renders no raw HTML, fetches no picture and keeps only web and mail links, opened outside', () => {
    const { container } = draw('smart_text', {
      content:
        'Hi <img src="https://evil.example/x.png" onerror="alert(1)"> ![logo](https://evil.example/y.png) [ok](https://example.org) [bad](javascript:alert(1)) [mail](mailto:a@b.c)',
    });
    expect(container.querySelector('img')).toBeNull();
    expect(container.innerHTML).not.toContain('onerror');
    expect(container.textContent).toContain('logo');
    const links = Array.from(container.querySelectorAll('a'));
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.org', 'mailto:a@b.c']);
    expect(links[0].getAttribute('target')).toBe('_blank');
    expect(links[0].getAttribute('rel')).toBe('noopener noreferrer');
    expect(container.textContent).toContain('bad');
  });

  it('literal backslash-n sequences become line breaks and a list variant makes one bullet per line', () => {
    const { container } = draw('smart_text', { content: '# Title\\n\\nFirst paragraph.\\n\\nSecond paragraph.' });
    expect(container.querySelector('h2')?.textContent).toBe('Title');
    expect(container.querySelectorAll('p')).toHaveLength(2);
    const list = draw('smart_text', { content: '- one\n* two\n\n• three', variant: 'list' });
    expect(Array.from(list.container.querySelectorAll('li')).map((li) => li.textContent)).toEqual(['one', 'two', 'three']);
  });

  it('smart text sections replace the body and raise their actions', () => {
    const onAction = vi.fn();
    const { container } = draw('smart_text', {
      content: '## Main\nhidden body',
      headingLevel: 'h3',
      sections: [
        { title: 'Part one', content: 'First section', actions: [{ label: 'Run', action: 'run it' }] },
        { title: '', content: 'Untitled' },
      ],
      onAction,
    });
    expect(container.querySelector('h3')?.textContent).toBe('Main');
    expect(container.textContent).not.toContain('hidden body');
    expect(container.textContent).toContain('Untitled');
    fireEvent.click(screen.getByRole('button', { name: 'Run' }));
    expect(onAction).toHaveBeenCalledWith('run it');
  });
});

describe('component behaviour', () => {
  const grid = (isSortable: boolean) =>
    draw('data_grid', {
      isSortable,
      columns: [
        { key: 'n', label: 'N', sortable: true },
        { key: 'k', label: 'K' },
      ],
      rows: [{ n: '10', k: 'a' }, { k: 'b' }, { n: '9', k: 'c' }],
    });
  const column = (container: HTMLElement) => Array.from(container.querySelectorAll('tbody tr')).map((row) => row.lastElementChild!.textContent);

  it('a sortable grid sorts ascending then descending on the sortable column only, from a header button; missing values stay last', () => {
    const { container } = grid(true);
    const plain = screen.getByRole('columnheader', { name: 'K' });
    fireEvent.click(plain);
    expect(column(container)).toEqual(['a', 'b', 'c']);
    expect(plain.querySelector('button')).toBeNull();
    expect(plain.getAttribute('aria-sort')).toBeNull();
    const header = screen.getByRole('columnheader', { name: 'N' });
    expect(header.getAttribute('aria-sort')).toBe('none');
    // A button, so Tab reaches it and Enter or Space presses it.
    const sort = screen.getByRole('button', { name: 'N' });
    expect(header.contains(sort)).toBe(true);
    fireEvent.click(sort);
    expect(column(container)).toEqual(['c', 'a', 'b']);
    expect(header.getAttribute('aria-sort')).toBe('ascending');
    expect(header.textContent).toBe('N↑');
    fireEvent.click(sort);
    expect(column(container)).toEqual(['a', 'c', 'b']);
    expect(header.getAttribute('aria-sort')).toBe('descending');
  });

  it('a grid that is not sortable offers no sort buttons', () => {
    const { container } = grid(false);
    fireEvent.click(screen.getByRole('columnheader', { name: 'N' }));
    expect(column(container)).toEqual(['a', 'b', 'c']);
    expect(container.querySelector('th button, th[aria-sort]')).toBeNull();
  });

  it('answer Markdown: task boxes are named and read-only, code and tables scroll by keyboard, blocks read their own direction', () => {
    const { container } = draw('smart_text', {
      content: '- [x] Book the hall\n- [ ] Send invites\n\n```sh\nrun --all\n```\n\n| A | B |\n|---|---|\n| 1 | 2 |\n\nשלום עולם',
    });
    const done = screen.getByRole('checkbox', { name: 'Book the hall: done' }) as HTMLInputElement;
    expect(done.checked).toBe(true);
    expect(done.disabled).toBe(true);
    expect((screen.getByRole('checkbox', { name: 'Send invites: not done' }) as HTMLInputElement).checked).toBe(false);
    const code = screen.getByRole('region', { name: 'Code, sh' });
    expect(code.tagName).toBe('PRE');
    expect(code.tabIndex).toBe(0);
    expect(screen.getByRole('region', { name: 'Table' }).tabIndex).toBe(0);
    const hebrew = [...container.querySelectorAll('p')].find((p) => p.textContent === 'שלום עולם')!;
    expect(hebrew.getAttribute('dir')).toBe('auto');
  });

  it("a code block's header reads its file name and language as two words, and its code scrolls by keyboard", () => {
    draw('code_display', { blocks: [{ code: 'echo hi', language: 'sh', filename: 'run.sh' }] });
    const code = screen.getByRole('region', { name: 'Code, run.sh' });
    expect(code.tabIndex).toBe(0);
    const header = code.previousElementSibling!.firstElementChild!;
    expect(header.textContent).toBe('run.sh sh');
  });

  it('a drawn panel is one picture named by its words, or a diagram', () => {
    draw('custom_panel', { html: '<svg viewBox="0 0 4 1"><text x="0" y="1">Sales up</text></svg>' });
    expect(screen.getByRole('img', { name: 'Sales up' }).tagName.toLowerCase()).toBe('svg');
    cleanup();
    draw('custom_panel', { html: '<svg viewBox="0 0 4 1"><rect width="4" height="1"/></svg>' });
    expect(screen.getByRole('img', { name: 'Diagram' })).toBeTruthy();
  });

  it('a single accordion opens only the first marked section; multiple opens all marked; toggles are reported', () => {
    const track = vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
    const sections = [
      { title: 'A', content: 'alpha', defaultOpen: true },
      { title: 'B', content: 'beta', defaultOpen: true },
      { title: 'C', content: 'gamma' },
    ];
    const single = draw('accordion', { sections });
    expect(single.container.textContent).toContain('alpha');
    expect(single.container.textContent).not.toContain('beta');
    fireEvent.click(screen.getByRole('button', { name: /B/ }));
    expect(single.container.textContent).not.toContain('alpha');
    expect(single.container.textContent).toContain('beta');
    fireEvent.click(screen.getByRole('button', { name: /B/ }));
    expect(single.container.textContent).not.toContain('beta');
    expect(track).toHaveBeenCalledWith('Accordion Section Toggled', { section_title: 'B', expanded: true });
    single.unmount();
    const multiple = draw('accordion', { sections, type: 'multiple' });
    expect(multiple.container.textContent).toContain('alpha');
    expect(multiple.container.textContent).toContain('beta');
    expect(multiple.container.textContent).not.toContain('gamma');
  });

  it('a custom panel drops a script and a b element with their content; a pipe table shows as a table', () => {
    const html = draw('custom_panel', { html: '<div id="d"><script>alert(1)</script><b>bold</b></div>' });
    const panel = html.container.querySelector('#d')!;
    expect(panel.innerHTML).toBe('');
    html.unmount();
    const table = draw('custom_panel', { html: '| A | B |\n|---|---|\n| 1 | 2 |' });
    expect(table.container.querySelectorAll('td')).toHaveLength(2);
  });

  it('action buttons report and raise their action; link list opens web addresses outside and never others', () => {
    const track = vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
    const onAction = vi.fn();
    draw('action_panel', { buttons: [{ label: 'Drop', intent: 'destructive', action: 'drop-all' }], onAction });
    fireEvent.click(screen.getByRole('button', { name: 'Drop' }));
    expect(onAction).toHaveBeenCalledWith('drop-all');
    expect(track).toHaveBeenCalledWith('Action Panel Button Clicked', { action: 'drop-all', button_label: 'Drop', intent: 'destructive' });

    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    draw('link_list', {
      links: [
        { label: 'Web', url: 'https://example.org/a' },
        { label: 'Script', url: 'javascript:alert(1)' },
        { label: 'Later', action: 'show more' },
      ],
      onAction,
    });
    fireEvent.click(screen.getByRole('button', { name: /Web/ }));
    fireEvent.click(screen.getByRole('button', { name: /Script/ }));
    fireEvent.click(screen.getByRole('button', { name: /Later/ }));
    expect(open.mock.calls).toEqual([['https://example.org/a', '_blank', 'noopener,noreferrer']]);
    expect(onAction).toHaveBeenLastCalledWith('show more');
    expect(track).toHaveBeenCalledWith('Link List Item Clicked', { label: 'Later', has_url: false, has_action: true });
  });

  it('code lines are numbered from 1 unless turned off; copying reports the block', async () => {
    const track = vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const numbered = draw('code_display', { blocks: [{ code: 'a\n\nb', language: 'py' }] });
    expect(Array.from(numbered.container.querySelectorAll('.select-none')).map((n) => n.textContent)).toEqual(['1', '2', '3']);
    fireEvent.click(screen.getByRole('button', { name: 'Copy' }));
    await screen.findByRole('button', { name: 'Copied' });
    expect(writeText).toHaveBeenCalledWith('a\n\nb');
    expect(track).toHaveBeenCalledWith('Code Block Copied', { language: 'py', code_length: 4 });
    numbered.unmount();
    const plain = draw('code_display', { blocks: [{ code: 'a' }], showLineNumbers: false });
    expect(plain.container.querySelectorAll('.select-none')).toHaveLength(0);
  });

  it.each([
    [{ value: 140, status: 'complete' }, '140%', '100'],
    [{ status: 'error' }, '0%', '0'],
  ])('progress %j is shown and the bar stays within its track', (props, label, now) => {
    draw('progress_card', { title: 'Job', ...props });
    expect(screen.getByText(label)).toBeTruthy();
    expect(screen.getByRole('progressbar').getAttribute('aria-valuenow')).toBe(now);
  });
});

describe('user prompt', () => {
  it('is clipped only beyond 280 characters and can be expanded and collapsed', () => {
    const exact = draw('user_prompt', { content: 'x'.repeat(280) });
    expect(screen.queryByRole('button', { name: 'Expand message' })).toBeNull();
    exact.unmount();
    window.scrollTo = vi.fn() as never;
    draw('user_prompt', { content: 'y'.repeat(281) });
    fireEvent.click(screen.getByRole('button', { name: 'Expand message' }));
    fireEvent.click(screen.getByRole('button', { name: 'Collapse message' }));
    expect(screen.getByRole('button', { name: 'Expand message' })).toBeTruthy();
  });

  it('editing saves the trimmed text only when it changed; Escape cancels; empty text cannot be saved', () => {
    const onEdit = vi.fn();
    draw('user_prompt', { content: 'old text', onEdit });
    fireEvent.click(screen.getByRole('button', { name: 'Edit message' }));
    const editor = screen.getByRole('textbox', { name: 'Edit your message' });
    expect(document.activeElement).toBe(editor);
    fireEvent.change(editor, { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(editor, { target: { value: '  new text  ' } });
    fireEvent.keyDown(editor, { key: 'Escape' });
    expect(onEdit).not.toHaveBeenCalled();
    expect(screen.getByText('old text')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Edit message' }));
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Edit your message' }), { key: 'Enter' });
    expect(onEdit).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Edit message' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Edit your message' }), { target: { value: '  new text  ' } });
    fireEvent.keyDown(screen.getByRole('textbox', { name: 'Edit your message' }), { key: 'Enter' });
    expect(onEdit).toHaveBeenCalledWith('new text');
  });

  it('edit is unavailable while busy, and shows the update spinner while loading', () => {
    const { rerender } = draw('user_prompt', { content: 'a', onEdit: vi.fn(), disabled: true });
    expect((screen.getByRole('button', { name: 'Edit message' }) as HTMLButtonElement).disabled).toBe(true);
    const Renderer = rendererFor('user_prompt')!;
    rerender(<Renderer content="a" onEdit={vi.fn()} isLoading />);
    expect((screen.getByRole('button', { name: 'Updating message' }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<Renderer content="a" />);
    expect(screen.queryByRole('button', { name: /Edit message|Updating/ })).toBeNull();
  });

  it('the important mark asks for the opposite value', () => {
    const onToggleImportant = vi.fn();
    const { rerender } = draw('user_prompt', { content: 'a', onToggleImportant });
    fireEvent.click(screen.getByRole('button', { name: 'Mark as important' }));
    expect(onToggleImportant).toHaveBeenLastCalledWith(true);
    const Renderer = rendererFor('user_prompt')!;
    rerender(<Renderer content="a" isImportant onToggleImportant={onToggleImportant} />);
    fireEvent.click(screen.getByRole('button', { name: 'Unmark as important' }));
    expect(onToggleImportant).toHaveBeenLastCalledWith(false);
  });

  it('attachments show as shortened pills that open, except older ones; context shows as source icons', () => {
    const onOpenAttachment = vi.fn();
    draw('user_prompt', {
      content: 'see files',
      attachments: [
        { id: 'att-1', originalFilename: 'quarterly-financial-report-2024.xlsx', mimeType: 'x', sizeBytes: 1, fileType: 'excel' },
        { name: 'notes.txt', type: 'document' },
      ],
      contextChunks: [{ id: 'c1', type: 'ruleset', title: 'House rules', content: 'Be brief', source: 'rules' }],
      onOpenAttachment,
    });
    const pills = screen.getAllByTestId('attachment-pill');
    expect(pills.map((pill) => pill.querySelector('[data-name]')?.textContent)).toEqual(['quarterly-financ....xlsx', 'notes.txt']);
    expect(pills[0].getAttribute('title')).toBe('quarterly-financial-report-2024.xlsx');
    fireEvent.keyDown(pills[0], { key: 'Enter' });
    fireEvent.click(pills[1]);
    expect(onOpenAttachment.mock.calls.map(([attachment]) => attachment.id)).toEqual(['att-1']);
    const icon = screen.getByTestId('context-chunk-icon');
    expect(screen.queryByRole('tooltip')).toBeNull();
    fireEvent.focus(icon);
    expect(within(screen.getByRole('tooltip')).getByText('Be brief')).toBeTruthy();
    fireEvent.keyDown(icon, { key: 'Escape' });
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});
