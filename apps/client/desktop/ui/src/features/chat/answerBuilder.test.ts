import { describe, expect, it } from 'vitest';
import { AnswerAccumulator, AnswerBuilder, friendlyMessage, nodesFromMessages, toolResultStep, type LoadedMessage } from './answerBuilder';
import { mapContent, readAccordion, readLabelLines, readOptionBlocks, readPipeTable, readSteps } from './contentMapper';
import { DocumentState } from './documentState';
import type { ParsedComponent, ThinkingStep } from './types';

type Event =
  | ['content', string]
  | ['section_start', number]
  | ['content_start', number, string, Record<string, unknown>?]
  | ['content_chunk', number, string]
  | ['section_complete', number, ParsedComponent[]];

function build(events: Event[]) {
  const doc = new DocumentState();
  const steps: ThinkingStep[] = [];
  const builder = new AnswerBuilder(doc, {
    addThinkingStep: (step) => steps.push(step),
    clearThinkingSteps: () => (steps.length = 0),
    hasThinkingSteps: () => steps.length > 0,
  });
  for (const event of events) {
    if (event[0] === 'content') builder.onContent(event[1]);
    else if (event[0] === 'section_start') builder.onSectionStart(event[1]);
    else if (event[0] === 'content_start') builder.onContentStart(event[1], event[2], event[3] ?? {});
    else if (event[0] === 'content_chunk') builder.onContentChunk(event[1], event[2]);
    else builder.onSectionComplete(event[1], event[2]);
  }
  return doc.nodes.map((node) => ({ type: node.type, props: node.props }));
}

const text = (content: string, index: number) => ({ type: 'smart_text', props: { content, spacing: 'md', _isStreaming: true, _sectionIndex: index } });

describe('events → answer document', () => {
  it.each<[string, Event[], unknown[]]>([
    ['one event A===B gives two sections', [['content', 'A===B']], [text('A', 0), text('B', 1)]],
    ['a separator at the start makes no empty section', [['content', '===\nfirst']], [text('first', 0)]],
    ['four equals signs split after three', [['content', 'A====B']], [text('A', 0), text('=B', 1)]],
    ['line feeds around the separator belong to it', [['content', 'A\n\n===\n\nB\nC']], [text('A', 0), text('B\nC', 1)]],
    [
      'the open section is rewritten with its whole text',
      [
        ['content', 'He'],
        ['content', 'llo ='],
        ['content', '==\nWorld'],
      ],
      [text('Hello', 0), text('World', 1)],
    ],
    [
      'a chunk before content_start grows the placeholder content',
      [
        ['section_start', 0],
        ['content_chunk', 0, 'ab'],
        ['content_chunk', 0, 'c'],
      ],
      [{ type: 'smart_text', props: { content: 'abc', spacing: 'md', _isStreaming: true, _sectionIndex: 0 } }],
    ],
    [
      'plain text for a live section is ignored but the index still advances',
      [
        ['content', 'A'],
        ['content_start', 0, 'metric_card', { label: 'L' }],
        ['content_chunk', 0, '42'],
        ['content', ' more===B'],
      ],
      [{ type: 'metric_card', props: { value: '42', label: 'L' } }, text('B', 1)],
    ],
    [
      'an empty component list removes the placeholder',
      [
        ['content', 'A===B'],
        ['section_complete', 0, []],
      ],
      [text('B', 1)],
    ],
    [
      "three components take the placeholder's place, in order",
      [
        ['content', 'A===B'],
        [
          'section_complete',
          0,
          [
            { componentType: 'hero_section', content: 'T' },
            { componentType: 'quote_block', content: 'Q' },
            { componentType: 'smart_text', content: 'S' },
          ],
        ],
      ],
      [{ type: 'hero_section', props: { title: 'T' } }, { type: 'quote_block', props: { quote: 'Q' } }, { type: 'smart_text', props: { content: 'S' } }, text('B', 1)],
    ],
    [
      'one component keeps the node and drops the building keys',
      [
        ['content', 'A'],
        ['section_complete', 0, [{ componentType: 'alert_banner', props: { intent: 'warning', _isL2Streaming: true }, content: 'Careful' }]],
      ],
      [{ type: 'alert_banner', props: { message: 'Careful', intent: 'warning' } }],
    ],
    [
      'a section that never had text appends its nodes at the end',
      [
        ['content', 'A'],
        ['section_complete', 3, [{ componentType: 'smart_text', content: 'late' }]],
      ],
      [text('A', 0), { type: 'smart_text', props: { content: 'late' } }],
    ],
    [
      'chunks for a section without a node are dropped',
      [
        ['content_start', 2, 'smart_text'],
        ['content_chunk', 2, 'x'],
      ],
      [],
    ],
  ])('%s', (_name, events, expected) => {
    expect(build(events)).toEqual(expected);
  });

  it('a content event clears the thinking steps, and tool steps read as the user sees them', () => {
    const doc = new DocumentState();
    const steps: ThinkingStep[] = [{ id: 'thought-1', text: 't', timestamp: 1 }];
    const builder = new AnswerBuilder(doc, { addThinkingStep: (s) => steps.push(s), clearThinkingSteps: () => (steps.length = 0), hasThinkingSteps: () => steps.length > 0 });
    builder.onContent('x');
    expect(steps).toEqual([]);
    const long = `<b>${'a'.repeat(300)}</b>`;
    expect(toolResultStep('c1', 'search', true, long).text).toBe(`✅ search: ${'a'.repeat(120)}…`);
    expect(toolResultStep('c1', 'search', true, '# *Hi*  [there](x)!').text).toBe('✅ search: Hi therex');
    expect(toolResultStep('c2', 'fetch', false, 'x').text).toBe('❌ fetch failed');
  });

  it('maps the provider media refusal to the friendly text and leaves others', () => {
    expect(friendlyMessage('messages.0.content: Document.source.base64.media_type: bad')).toMatch(/^Attachments to Anthropic models/);
    expect(friendlyMessage('rate limited')).toBe('rate limited');
  });
});

describe('content mapper', () => {
  it.each<[string, string, Record<string, unknown>, string, Record<string, unknown>]>([
    ['data grid, one pipe line', 'data_grid', {}, 'a | b', { content: '', columns: [{ key: 'content', label: 'Content', sortable: false }], rows: [{ content: 'a | b' }] }],
    [
      'data grid, a table',
      'data_grid',
      {},
      '| Full Name | Age |\n|---|---|\n| Ada | 36 |\n| Bob |',
      {
        content: '',
        columns: [
          { key: 'full_name', label: 'Full Name', sortable: true },
          { key: 'age', label: 'Age', sortable: true },
        ],
        rows: [
          { full_name: 'Ada', age: '36' },
          { full_name: 'Bob', age: '' },
        ],
      },
    ],
    [
      'code keeps language and filename',
      'code_display',
      { language: 'ts', filename: 'a.ts' },
      'let x',
      { content: '', language: 'ts', filename: 'a.ts', blocks: [{ code: 'let x', language: 'ts', filename: 'a.ts' }] },
    ],
    ['code without a language is text', 'code_display', {}, 'x', { content: '', blocks: [{ code: 'x', language: 'text', filename: undefined }] }],
    [
      'buttons',
      'action_panel',
      {},
      'Retry Now | primary\n\n|',
      {
        content: '',
        buttons: [
          { label: 'Retry Now', intent: 'primary', action: 'retry_now' },
          { label: 'Action', intent: 'secondary', action: 'action' },
        ],
      },
    ],
    ['links given as props win', 'link_list', { links: [{ label: 'x', url: 'u' }] }, 'A | b', { content: '', links: [{ label: 'x', url: 'u' }] }],
    [
      'links read from lines',
      'link_list',
      {},
      'Docs | https://d | the docs\n | https://e',
      {
        content: '',
        links: [
          { label: 'Docs', url: 'https://d', description: 'the docs' },
          { label: 'Link', url: 'https://e' },
        ],
      },
    ],
    ['unknown type keeps content', 'sparkle', { a: 1 }, 'c', { a: 1, content: 'c' }],
  ])('%s', (_name, type, props, content, expected) => {
    expect(mapContent(type, props, content)).toEqual(expected);
  });

  it('reads steps, label lines, accordion blocks and option blocks', () => {
    expect(readSteps('intro\n1. one\n - two\n* \n### three\n#### four\n##### five')).toEqual(['one', 'two', 'three', 'four'].map((title) => ({ title, status: 'pending' })));
    expect(readLabelLines('1. **Name**: Ada\n- *Role*: dev\nPlain: x: y\n**Both**: \nno colon')).toEqual([
      { label: 'Name', value: 'Ada' },
      { label: 'Role', value: 'dev' },
      { label: 'Plain', value: 'x: y' },
    ]);
    expect(readAccordion('Q: Why?\nA: Because\n---\n\n---\nTitle\nbody\n---\nOnly')).toEqual([
      { title: 'Why?', content: 'Because', defaultOpen: true },
      { title: 'Title', content: 'body', defaultOpen: false },
      { title: 'Only', content: 'Only', defaultOpen: false },
    ]);
    expect(readOptionBlocks('Plan A\n- **Price**: 10\n- Sync: yes\nnot a feature\n---\n\n\n---\nPlan B\n1. Offline: FALSE')).toEqual([
      {
        name: 'Plan A',
        features: [
          { label: '**Price**', value: '10' },
          { label: 'Sync', value: true },
        ],
        highlighted: true,
      },
      { name: 'Plan B', features: [{ label: 'Offline', value: false }], highlighted: false },
    ]);
    expect(readPipeTable('x')).toEqual({ columns: [{ key: 'content', label: 'Content', sortable: false }], rows: [{ content: 'x' }] });
  });
});

describe('answer accumulator', () => {
  it('numbers the stored nodes across sections in index order and counts them', () => {
    let now = 1000;
    const acc = new AnswerAccumulator(() => now);
    acc.start();
    acc.appendContent('Hi');
    acc.addSectionComponents(1, [
      { componentType: 'smart_text', props: { a: 1 }, content: 'b1' },
      { componentType: 'quote_block', content: 'q' },
    ]);
    acc.addSectionComponents(0, [{ componentType: 'hero_section', props: { title: 'x' } }]);
    acc.addSectionComponents(0, [
      { componentType: 'hero_section', props: { title: 'T' } },
      { componentType: 'metric_card', content: '5' },
    ]);
    now = 1250;
    const result = acc.complete();
    expect(result).toMatchObject({ rawContent: 'Hi', sectionCount: 2, componentCount: 4, durationMs: 250 });
    expect(result.l3Content).toBe(
      '{"version":1,"nodes":[{"id":"node-0","type":"hero_section","props":{"title":"T"}},{"id":"node-1","type":"metric_card","content":"5"},' +
        '{"id":"node-2","type":"smart_text","props":{"a":1},"content":"b1"},{"id":"node-3","type":"quote_block","content":"q"}]}',
    );
    expect(acc.isComplete()).toBe(true);
    acc.appendContent('late');
    expect(acc.getRawContent()).toBe('Hi');
  });

  it('a failed or stopped run carries no answer', () => {
    const acc = new AnswerAccumulator();
    acc.start();
    acc.appendContent('partial');
    acc.fail();
    expect(acc.isActive()).toBe(false);
    expect(acc.complete().rawContent).toBe('');
  });
});

describe('stored messages → nodes', () => {
  const user: LoadedMessage = { id: 't1-user', role: 'user', content: 'Q', sequenceNum: 0, contextChunks: [{ id: 'c' }], isImportant: true };
  const load = (answer: Partial<LoadedMessage>) => nodesFromMessages([user, { id: 't1-assistant', role: 'assistant', content: 'Answer text', sequenceNum: 1, ...answer }], 77);

  it('round trip: an accumulated answer loads as its components with ids node-0 …', () => {
    const acc = new AnswerAccumulator();
    acc.start();
    acc.addSectionComponents(0, [
      { componentType: 'smart_text', content: 'a' },
      { componentType: 'step_list', content: '1. go' },
    ]);
    acc.addSectionComponents(1, [
      { componentType: 'hero_section', content: 'H' },
      { componentType: 'smart_text', content: 'b' },
    ]);
    const nodes = load({ l3Content: acc.complete().l3Content });
    expect(nodes[0]).toEqual({
      id: 't1-user',
      type: 'user_prompt',
      props: { content: 'Q', timestamp: 77, spacing: 'md', contextChunks: [{ id: 'c' }], isImportant: true, _messageId: 't1-user', _sequenceNum: 0 },
      createdAt: 77,
      updatedAt: 77,
    });
    expect(nodes.slice(1).map((node) => [node.id, node.type, node.props])).toEqual([
      ['node-0', 'smart_text', { content: 'a' }],
      ['node-1', 'step_list', { content: '', steps: [{ title: 'go', status: 'pending' }] }],
      ['node-2', 'hero_section', { title: 'H' }],
      ['node-3', 'smart_text', { content: 'b' }],
    ]);
  });

  it('a reopened conversation shows each message at the time it was stored; now only where none was kept', () => {
    const asked = Date.UTC(2025, 0, 3, 8, 15);
    const answered = asked + 40_000;
    const nodes = nodesFromMessages(
      [
        { ...user, timestamp: asked },
        { id: 't1-assistant', role: 'assistant', content: 'A', l3Content: '[{"componentType":"smart_text","content":"a"}]', timestamp: answered },
        { id: 't2-user', role: 'user', content: 'Q2', timestamp: 0 },
        { id: 't2-assistant', role: 'assistant', content: 'B' },
      ],
      77,
    );
    expect(nodes.map((node) => [node.type, node.props.timestamp, node.createdAt, node.updatedAt])).toEqual([
      ['user_prompt', asked, asked, asked],
      ['smart_text', undefined, answered, answered],
      ['user_prompt', 77, 77, 77],
      ['smart_text', undefined, 77, 77],
    ]);
  });

  it.each<[string, Partial<LoadedMessage>, unknown[]]>([
    ['no document: one text node', { l3Content: null }, [['t1-assistant', 'smart_text', { content: 'Answer text', spacing: 'md' }]]],
    ['unreadable document: one text node', { l3Content: '{oops' }, [['t1-assistant', 'smart_text', { content: 'Answer text', spacing: 'md' }]]],
    ['a document without nodes shows the stored text', { l3Content: '{"version":1,"nodes":[]}' }, [['t1-assistant', 'smart_text', { content: 'Answer text', spacing: 'md' }]]],
    ['a bare list with componentType', { l3Content: '[{"componentType":"quote_block","content":"q"}]' }, [[expect.any(String), 'quote_block', { quote: 'q' }]]],
  ])('%s', (_name, answer, expected) => {
    expect(
      load(answer)
        .slice(1)
        .map((node) => [node.id, node.type, node.props]),
    ).toEqual(expected);
  });
});

describe('document state', () => {
  it('snapshots style, hint and the content of the last three nodes without building keys', () => {
    const doc = new DocumentState();
    const node = (id: string, props: Record<string, unknown>) => ({ id, type: 'smart_text', props, createdAt: 0, updatedAt: 0 });
    doc.setNodes([
      node('a', { title: 'T'.repeat(60), spacing: 'md', intent: 'loud' }),
      node('b', { content: 'first line\nsecond' }),
      node('c', { sections: [{ title: 'S' }] }),
      node('d', { content: 'x', _isStreaming: true, _sectionIndex: 0, _messageId: 'm' }),
    ]);
    const snap = doc.generateSnapshot();
    expect(snap.nodes).toEqual([
      { id: 'a', type: 'smart_text', style: { spacing: 'md' }, hint: 'T'.repeat(50) },
      { id: 'b', type: 'smart_text', style: {}, hint: 'first line', content: { content: 'first line\nsecond' } },
      { id: 'c', type: 'smart_text', style: {}, hint: 'S', content: { sections: [{ title: 'S' }] } },
      { id: 'd', type: 'smart_text', style: {}, hint: 'x', content: { content: 'x', _messageId: 'm' } },
    ]);
  });

  it('applies valid operations and ignores invalid ones', () => {
    const doc = new DocumentState();
    doc.applyOperation({ op: 'append', component: 'metric_card', props: { label: 'L' } });
    expect(doc.nodes[0]).toMatchObject({ type: 'metric_card', props: { value: '', label: 'L' } });
    const id = doc.nodes[0].id;
    doc.applyOperation({ op: 'update', targetId: id, patch: { value: '9' } });
    doc.applyOperation({ op: 'update', targetId: 'not-a-uuid', patch: { value: '1' } });
    doc.applyOperation({ op: 'append', component: 'blink', props: {} });
    doc.applyOperation({ op: 'toast', intent: 'info', message: 'hi' });
    expect(doc.nodes).toHaveLength(1);
    expect(doc.nodes[0].props.value).toBe('9');
  });
});
