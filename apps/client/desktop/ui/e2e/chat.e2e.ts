import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DEFAULT_USER } from '../../../../../tests/e2e/cloud-standin/server.mjs';
import { useHarness, native, screenshotPath, type Harness, type PageOptions } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

const line = (event: Record<string, unknown>) => `${JSON.stringify(event)}\n`;

function signedInSeed(lifetimeMs = 600_000) {
  const tokens = harness.cloud.issueTokens(DEFAULT_USER.email);
  return {
    'kestrin-auth-token': tokens.access_token,
    'kestrin-auth-expiry': String(Date.now() + lifetimeMs),
    'kestrin-refresh-token': tokens.refresh_token,
  };
}

async function openCanvas(options: PageOptions = {}) {
  const { page } = await harness.newPage({ seed: signedInSeed(), cloudUrl: harness.cloud.url, ...options });
  await page.goto(harness.app.url);
  await page.getByRole('heading', { name: 'Canvas' }).waitFor();
  return page;
}

function store(page: Page): Promise<{ conversations: any[]; turns: any[]; attachments: any[] }> {
  return page.evaluate(() => JSON.parse(localStorage.getItem('__fake_native_state')!));
}

async function send(page: Page, prompt: string) {
  await page.getByLabel('Prompt').fill(prompt);
  await page.getByRole('button', { name: 'Send' }).click();
}

function streamBodies(): any[] {
  return harness.cloud
    .requests()
    .filter((r) => r.path === '/v1/canvas/stream')
    .map((r) => r.body);
}

const slow = (texts: string[], delayMs: number) => ({ chunks: texts.map((text) => line({ type: 'content', text })), delayMs });

describe('chat through the fake program and the stand-in', () => {
  it('the first prompt goes through the context review, creates the conversation and stores the answer with its document', async () => {
    const chunk = {
      id: '5f0c3c52-95a1-4e4b-9d43-0c9b6a1f2e10',
      type: 'document',
      title: 'Roadmap',
      content: 'Launch on the 3rd',
      source: 'roadmap.md',
      appName: 'Editor',
      relevance: 0.7,
    };
    const page = await openCanvas({ contextResults: [{ sessionId: 'ticket', chunks: [chunk], proposals: [], history: [{ role: 'user', content: 'before' }], totalTokens: 12 }] });
    harness.cloud.script({
      config: {
        streamScenarios: [
          {
            chunks: [
              line({ type: 'thought', text: 'Reading' }),
              line({ type: 'content', text: 'We launch on the 3rd.===Details follow' }),
              line({ type: 'section_complete', index: 1, components: [{ componentType: 'step_list', content: '1. Pack\n2. Go' }] }),
              line({ type: 'title_generated', title: 'Launch date' }),
            ],
          },
        ],
      },
    } as any);
    await send(page, 'When do we launch?');
    await page.getByRole('region', { name: 'Context review' }).getByText('Roadmap', { exact: true }).waitFor();
    expect((await store(page)).conversations).toEqual([]);
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByTestId('answer-node').filter({ hasText: 'We launch on the 3rd.' }).waitFor();
    await expect.poll(async () => (await store(page)).turns[0]?.assistantText ?? null).toBe('We launch on the 3rd.===Details follow');

    const [body] = streamBodies();
    expect(body.prompt).toBe('When do we launch?');
    expect(body.isNewChat).toBe(true);
    expect(body.context.history).toEqual([{ role: 'user', content: 'before' }]);
    expect(body.context.external).toContain('[Context 1: Roadmap]\nLaunch on the 3rd');
    const { conversations, turns } = await store(page);
    expect(body.chatId).toBe(conversations[0].id);
    expect(turns[0].payload.data.user.context_chunks).toEqual([
      { chunk_id: chunk.id, title: 'Roadmap', source: 'roadmap.md', app_name: 'Editor', chunk_type: 'document', relevance_score: 0.7 },
    ]);
    expect(turns[0].payload.data.assistant.l3_content).toEqual({ version: 1, nodes: [{ id: 'node-0', type: 'step_list', content: '1. Pack\n2. Go' }] });
    await expect.poll(async () => (await store(page)).conversations[0].title).toBe('Launch date');
    const { calls } = await native(page);
    expect(calls.find((c) => c.cmd === 'approve_context_chunks')?.args).toMatchObject({ approvedChunkIds: [chunk.id], userMessage: 'When do we launch?' });
    expect(calls.find((c) => c.cmd === 'build_context')?.args).toMatchObject({ userMessage: 'When do we launch?', contextEnabled: true, maxChunks: 8 });
  });

  it('stop keeps the nodes and stores nothing; an immediate new prompt keeps streaming past the old run’s end', async () => {
    const page = await openCanvas();
    harness.cloud.script({ config: { streamScenarios: [slow(['first ', 'part ', 'never'], 700), slow(['second ', 'answer ', 'done'], 700)] } } as any);
    await send(page, 'one');
    await page.getByTestId('answer-node').filter({ hasText: 'first' }).waitFor();
    // The field empties as the prompt goes out; what is typed after the stop
    // is the next prompt, whatever the stopped run does meanwhile.
    expect(await page.getByLabel('Prompt').inputValue()).toBe('');
    await page.getByRole('button', { name: 'Stop generating' }).click();
    await page.getByLabel('Prompt').pressSequentially('two');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByRole('button', { name: 'Stop generating' }).waitFor();
    // The first run's end arrives meanwhile; the second stays live and finishes.
    await page.getByTestId('answer-node').filter({ hasText: 'second answer done' }).waitFor();
    await page.getByRole('button', { name: 'Send' }).waitFor();
    expect(await page.getByTestId('answer-node').first().textContent()).toMatch(/^first/);
    const { turns } = await store(page);
    expect(turns.map((t) => [t.userText, t.assistantText])).toEqual([
      ['one', null],
      ['two', 'second answer done'],
    ]);
  });

  it('a prompt that could not be stored comes back to the field and is not sent', async () => {
    const page = await openCanvas();
    await page.evaluate(() =>
      (window as any).__fakeNative.handlers.set('conv_create', () => {
        throw 'database is locked';
      }),
    );
    await send(page, 'keep me');
    await expect.poll(() => page.getByLabel('Prompt').inputValue()).toBe('keep me');
    expect(streamBodies()).toEqual([]);
    expect((await store(page)).turns).toEqual([]);
  });

  it('a new chat during a stream stores the answer in the old conversation and starts a new one', async () => {
    const page = await openCanvas();
    harness.cloud.script({ config: { streamScenarios: [slow(['old ', 'answer ', 'in ', 'full'], 700), { chunks: [line({ type: 'content', text: 'fresh' })] }] } } as any);
    await send(page, 'old prompt');
    await page.getByTestId('answer-node').filter({ hasText: 'old' }).waitFor();
    await page.getByRole('button', { name: 'New Chat', exact: true }).click();
    await expect.poll(() => page.getByTestId('answer-node').count()).toBe(0);
    await expect.poll(async () => (await store(page)).turns[0]?.assistantText ?? null, { timeout: 15_000 }).toBe('old answer in full');
    expect(await page.getByTestId('answer-node').count()).toBe(0);
    expect(await page.getByTestId('prompt-node').count()).toBe(0);
    await send(page, 'new prompt');
    await page.getByTestId('answer-node').filter({ hasText: 'fresh' }).waitFor();
    const { conversations, turns } = await store(page);
    expect(conversations).toHaveLength(2);
    expect(turns.map((t) => [t.convId === conversations[0].id ? 'old' : 'new', t.userText, t.assistantText]).sort()).toEqual([
      ['new', 'new prompt', 'fresh'],
      ['old', 'old prompt', 'old answer in full'],
    ]);
  });

  it('attachments are uploaded or sent inline by what the provider takes', async () => {
    const page = await openCanvas({
      files: {
        '/home/ada/notes.md': { mimeType: 'text/markdown', text: '# Notes' },
        '/home/ada/plan.docx': { mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', text: 'PK' },
      },
      dialogPaths: ['/home/ada/notes.md', '/home/ada/plan.docx'],
    });
    await page.getByLabel('Prompt').focus();
    for (const path of ['/home/ada/notes.md', '/home/ada/plan.docx']) {
      await page.getByRole('button', { name: 'Attach' }).click();
      await page.getByRole('list', { name: 'Draft attachments' }).getByText(path.split('/').pop()!, { exact: true }).waitFor();
    }
    harness.cloud.script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'read them' })] }] } } as any);
    await send(page, 'summarise');
    await page.getByTestId('answer-node').filter({ hasText: 'read them' }).waitFor();
    const uploads = harness.cloud.requests().filter((r) => r.path === '/v1/canvas/upload');
    expect(uploads).toHaveLength(1);
    expect((uploads[0] as any).upload).toMatchObject({ filename: 'notes.md', type: 'text/markdown', content: '# Notes', provider: 'gemini' });
    const { attachments } = await store(page);
    const [body] = streamBodies();
    expect(body.attachments).toEqual([
      { id: attachments[0].id, ref: { providerRef: 'files/notes.md', expiresAt: '2030-01-01T00:00:00Z' } },
      { id: attachments[1].id, ref: { providerRef: '__inline__', expiresAt: null } },
    ]);
    expect(attachments.map((a) => a.turnId)).toEqual([expect.any(String), expect.any(String)]);
    expect(await page.getByRole('list', { name: 'Draft attachments' }).getByRole('listitem').count()).toBe(0);
  });

  it('an expired token is refreshed before the stream, which the stand-in accepts', async () => {
    harness.cloud.script({ config: { tokenLifetimeSeconds: 8 } } as any);
    const seed = signedInSeed(8_000);
    harness.cloud.script({ config: { tokenLifetimeSeconds: 3600, streamScenarios: [{ chunks: [line({ type: 'content', text: 'fresh token' })] }] } } as any);
    const page = await openCanvas({ seed });
    await expect.poll(() => Date.now() > Number(seed['kestrin-auth-expiry']) + 1000, { timeout: 20_000, interval: 200 }).toBe(true);
    await send(page, 'hi');
    await page.getByTestId('answer-node').filter({ hasText: 'fresh token' }).waitFor();
    const paths = harness.cloud
      .requests()
      .map((r) => `${r.path} ${r.status}`)
      .filter((p) => /refresh|stream/.test(p));
    expect(paths.at(-1)).toBe('/v1/canvas/stream 200');
    expect(paths).toContain('/v1/auth/refresh 200');
    expect(paths.indexOf('/v1/auth/refresh 200')).toBeLessThan(paths.indexOf('/v1/canvas/stream 200'));
  });

  it('signing in imports the cloud conversations, prompts paired with their answers, once', async () => {
    harness.cloud.script({
      chats: {
        [DEFAULT_USER.email]: [
          {
            id: 'cloud-a',
            title: 'Garden',
            messages: [
              { role: 'user', content: 'Roses?' },
              { role: 'assistant', content: 'In spring.' },
              { role: 'user', content: 'Tulips?' },
              { role: 'assistant', content: 'In autumn.' },
            ],
          },
        ],
      },
    });
    const { page } = await harness.newPage({ cloudUrl: harness.cloud.url });
    await page.goto(harness.app.url);
    await page.getByLabel('Email').fill(DEFAULT_USER.email);
    await page.getByLabel('Password', { exact: true }).fill(DEFAULT_USER.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await expect.poll(async () => (await store(page)).turns.length).toBe(2);
    const { conversations, turns } = await store(page);
    expect(conversations.map((c) => c.title)).toEqual(['Garden']);
    expect(turns.map((t) => [t.depth, t.userText, t.assistantText])).toEqual([
      [0, 'Roses?', 'In spring.'],
      [1, 'Tulips?', 'In autumn.'],
    ]);
    // The stored conversation is in the history drawer under Today; a search
    // marks it and the keyboard opens it on the canvas.
    await page.getByRole('button', { name: 'Toggle chat history' }).click();
    const drawer = page.getByRole('dialog', { name: 'Chat history' });
    await drawer.getByText('Garden').waitFor();
    expect(await drawer.locator('h3, [data-history-item]').allTextContents()).toEqual(['Today', expect.stringContaining('Garden')]);
    await page.getByPlaceholder('Search conversations...').fill('gard');
    await drawer.locator('mark').filter({ hasText: 'Gard' }).waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.getByTestId('answer-node').filter({ hasText: 'In autumn.' }).waitFor();
    await expect.poll(() => page.getByRole('dialog', { name: 'Chat history' }).count()).toBe(0);
    expect(await page.evaluate(() => sessionStorage.getItem('canvas:currentSessionId'))).toBe(conversations[0].id);
    expect(await page.getByTestId('prompt-node').count()).toBe(2);
  });

  it('typing warms the retrieval service: ten keys start it once, and after it stopped the next key starts it again', async () => {
    const page = await openCanvas({ sidecarStartMs: 1500 });
    const starts = async () => (await native(page)).calls.filter((c) => c.cmd === 'start_tessel_sidecar').length;
    await page.getByLabel('Prompt').pressSequentially('0123456789');
    expect(await starts()).toBe(1);
    await expect.poll(async () => (await native(page)).calls.filter((c) => c.cmd === 'on_tessel_activity').length, { timeout: 10_000 }).toBe(0);
    await page.waitForFunction(() => (window as any).__fakeNative.listening('tessel_sidecar_stopped'));
    await expect.poll(async () => JSON.parse((await page.evaluate(() => localStorage.getItem('__fake_native_state')))!).sidecarRunning, { timeout: 10_000 }).toBe(true);
    await page.getByLabel('Prompt').pressSequentially('a');
    await expect.poll(async () => (await native(page)).calls.filter((c) => c.cmd === 'on_tessel_activity').length).toBe(1);
    await page.evaluate(() => (window as any).__fakeNative.send('tessel_sidecar_stopped', { reason: 'idle_timeout' }));
    await page.getByLabel('Prompt').pressSequentially('b');
    expect(await starts()).toBe(2);
  });
});

// Every kind of answer component in one answer, as the service sends them.
const ALL_KINDS = [
  { componentType: 'hero_section', props: { title: 'Launch review', subtitle: 'Where we stand', backgroundImage: 'abstract' } },
  { componentType: 'smart_text', content: '**Summary**\n\nThe launch costs $5 per seat and scales as $n^2$.' },
  { componentType: 'metric_card', props: { value: '98.5%', label: 'Uptime', trend: 'up', colorIntent: 'positive' } },
  {
    componentType: 'data_grid',
    props: {
      isSortable: true,
      columns: [
        { key: 'team', label: 'Team', sortable: true },
        { key: 'seats', label: 'Seats', sortable: true },
      ],
      rows: [
        { team: 'Ops', seats: '10' },
        { team: 'Web', seats: '9' },
      ],
    },
  },
  { componentType: 'action_panel', props: { title: 'Next steps', buttons: [{ label: 'Schedule review', intent: 'primary', action: 'Schedule the review' }] } },
  { componentType: 'custom_panel', props: { html: '<svg viewBox="0 0 40 10"><rect width="40" height="10" fill="#6366F1"/></svg>', aspectRatio: '4/1' } },
  { componentType: 'info_card', props: { title: 'Owners', items: [{ label: 'Lead', value: 'Ada', intent: 'success' }], layout: 'horizontal' } },
  { componentType: 'alert_banner', props: { title: 'Heads up', message: 'Freeze starts Friday', intent: 'warning' } },
  { componentType: 'accordion', props: { title: 'Questions', sections: [{ title: 'Who signs off?', content: 'The lead.', defaultOpen: true }] } },
  {
    componentType: 'step_list',
    props: {
      title: 'Plan',
      steps: [
        { title: 'Pack', status: 'complete' },
        { title: 'Ship', status: 'current' },
      ],
    },
  },
  { componentType: 'code_display', props: { blocks: [{ code: 'deploy --now', language: 'sh', filename: 'run.sh' }] } },
  {
    componentType: 'comparison',
    props: {
      title: 'Options',
      items: [
        { name: 'Fast path', features: [{ label: 'Risk', value: 'low' }], highlighted: true },
        { name: 'Slow path', features: [{ label: 'Risk', value: false }] },
      ],
    },
  },
  { componentType: 'progress_card', props: { title: 'Rollout', value: 60, status: 'active', description: 'Three of five regions' } },
  { componentType: 'quote_block', props: { quote: 'Ship small, ship often', author: 'Ada', source: 'Handbook' } },
  { componentType: 'link_list', props: { title: 'Read more', links: [{ label: 'Runbook', action: 'Open the runbook' }] } },
];

describe('answer components on the canvas', () => {
  it('an answer holding every component kind is drawn, light and dark, and a component action sends a prompt', async () => {
    const page = await openCanvas();
    harness.cloud.script({
      config: {
        streamScenarios: [{ chunks: [line({ type: 'section_complete', index: 0, components: ALL_KINDS })] }, { chunks: [line({ type: 'content', text: 'Review booked.' })] }],
      },
    } as any);
    await send(page, 'Show me everything');
    await page.getByText('Three of five regions').waitFor();
    await page.getByRole('button', { name: 'Send' }).waitFor();
    const kinds = await page.locator('[data-node-id]').evaluateAll((nodes) => nodes.map((node) => node.getAttribute('data-type')));
    expect(new Set(kinds).size).toBe(16);
    const visible = await page.locator('[data-testid="canvas-nodes"]').innerText();
    for (const text of [
      'Launch review',
      'Summary',
      '$5 per seat',
      '98.5%',
      'Up',
      'Schedule review',
      'Owners',
      'Freeze starts Friday',
      'The lead.',
      'Ship',
      'deploy --now',
      'Recommended',
      '60%',
      'Ship small, ship often',
      'Runbook',
      'Show me everything',
    ])
      expect(visible).toContain(text);
    expect(await page.locator('.katex').count()).toBe(1);
    await page.screenshot({ path: screenshotPath('answer-components-light.png'), fullPage: true, animations: 'disabled' });
    await page.evaluate(() => {
      document.documentElement.classList.replace('light', 'dark');
      document.documentElement.style.colorScheme = 'dark';
    });
    await page.screenshot({ path: screenshotPath('answer-components-dark.png'), fullPage: true, animations: 'disabled' });

    // Sorting the grid by seats puts 9 before 10.
    await page.getByRole('columnheader', { name: 'Seats' }).click();
    expect(await page.locator('tbody tr td:first-child').allInnerTexts()).toEqual(['Web', 'Ops']);
    // A component action goes out as the next prompt.
    await page.getByRole('button', { name: 'Schedule review' }).click();
    await page.getByTestId('answer-node').filter({ hasText: 'Review booked.' }).waitFor();
    expect(streamBodies().map((body) => body.prompt)).toEqual(['Show me everything', 'Schedule the review']);
  });
});

describe('context review in the prompt input', () => {
  const rules = { id: '7d4f7c3a-0000-4000-8000-000000000001', type: 'ruleset', title: 'House style', content: 'Answer briefly', source: 'rules', appName: '', relevance: 0.9 };
  const notes = {
    id: '7d4f7c3a-0000-4000-8000-000000000002',
    type: 'document',
    title: 'Pipeline notes',
    content: `${'Intro. '.repeat(30)}The build pipeline runs nightly.`,
    source: 'notes.md',
    appName: 'Editor',
    relevance: 0.6,
  };
  const stale = { id: '7d4f7c3a-0000-4000-8000-000000000003', type: 'memory', title: 'Old meeting', content: 'Unrelated', source: 'calendar', appName: 'Calendar', relevance: 0.2 };

  it('the user removes an item, empties the input and sends: only what is left is approved and goes with the prompt', async () => {
    const page = await openCanvas({ contextResults: [{ sessionId: 'ticket-1', chunks: [notes, stale], proposals: [rules], history: [], totalTokens: 40 }] });
    harness.cloud.script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'Nightly, at two.' })] }] } } as any);
    await send(page, 'When does the build pipeline run?');
    const panel = page.getByRole('region', { name: 'Context review' });
    await panel.getByText('Pipeline notes').waitFor();
    expect(await panel.getByTestId('ruleset-chip').allInnerTexts()).toEqual(['House style']);
    // The snippet shows the part around the prompt's first word in the content, marked.
    expect(await panel.getByTestId('context-snippet').first().locator('strong').innerText()).toBe('build');
    expect(await page.getByLabel('Prompt').inputValue()).toBe('When does the build pipeline run?');
    await panel.getByRole('button', { name: 'Remove Old meeting' }).click();
    await page.getByLabel('Prompt').fill('');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByTestId('answer-node').filter({ hasText: 'Nightly, at two.' }).waitFor();
    await expect.poll(() => panel.count()).toBe(0);
    const { calls } = await native(page);
    expect(calls.filter((c) => c.cmd === 'approve_context_chunks').map((c) => c.args.approvedChunkIds)).toEqual([[notes.id, rules.id]]);
    const [body] = streamBodies();
    expect(body.prompt).toBe('When does the build pipeline run?');
    expect(body.context.external).toContain('[Context 1: Pipeline notes]');
    expect(body.context.external).toContain('[Context 2: House style]');
    expect(body.context.external).not.toContain('Old meeting');
    await page.screenshot({ path: screenshotPath('context-review-answered.png'), animations: 'disabled' });

    // The sent prompt's context icons tell what each item was, by keyboard too, and Escape puts that away.
    const icon = page.getByTestId('context-chunk-icon').first();
    await icon.focus();
    const tip = page.getByRole('tooltip');
    await tip.waitFor({ state: 'attached' });
    expect(await tip.textContent()).toMatch(/Pipeline notes|House style/);
    await harness.checkAccessibility(page, 'context item details');
    await page.keyboard.press('Escape');
    await tip.waitFor({ state: 'detached' });
  });

  it('clearing every item and sending goes out without context; switching to LLM only closes a review without sending', async () => {
    const page = await openCanvas({
      contextResults: [
        { sessionId: 't1', chunks: [notes], proposals: [], history: [], totalTokens: 10 },
        { sessionId: 't2', chunks: [stale], proposals: [], history: [], totalTokens: 10 },
      ],
    });
    harness.cloud.script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'Plain answer.' })] }] } } as any);
    await send(page, 'build status?');
    const panel = page.getByRole('region', { name: 'Context review' });
    await panel.getByText('Pipeline notes').waitFor();
    await page.screenshot({ path: screenshotPath('context-review-shown.png'), animations: 'disabled' });
    await panel.getByRole('button', { name: 'Clear all' }).click();
    await panel.getByText('No relevant context found').waitFor();
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByTestId('answer-node').filter({ hasText: 'Plain answer.' }).waitFor();
    expect((await native(page)).calls.filter((c) => c.cmd === 'approve_context_chunks')).toEqual([]);
    expect(streamBodies()[0].context?.external ?? null).toBeNull();

    await send(page, 'another question');
    await panel.getByText('Old meeting').waitFor();
    await page.getByRole('button', { name: 'Context mode enabled' }).click();
    await expect.poll(() => panel.count()).toBe(0);
    await page.getByRole('button', { name: 'LLM only mode' }).waitFor();
    expect(streamBodies()).toHaveLength(1);
    const { calls } = await native(page);
    expect(
      calls
        .filter((c) => c.cmd === 'set_context_enabled')
        .map((c) => c.args.enabled)
        .at(-1),
    ).toBe(false);
  });
});

describe('the prompt input on the canvas', () => {
  const files = {
    '/home/ada/notes.md': { mimeType: 'text/markdown', text: `# Notes\n${'x'.repeat(1528)}` },
    '/home/ada/plan.docx': { mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', text: 'PK'.repeat(5120) },
    '/home/ada/tiny.txt': { mimeType: 'text/plain', text: 't'.repeat(999) },
  };

  it('the empty canvas invites typing; a key anywhere opens the input with it, and Enter sends', async () => {
    const page = await openCanvas();
    const empty = page.getByTestId('canvas-empty');
    expect((await empty.innerText()).split(/\n+/)).toEqual(['Kestrin', 'Just start typing', 'Auto-Context will start as it learns on device.']);
    expect(await page.getByTestId('prompt-input').getAttribute('data-open')).toBe('false');
    await page.getByText('Click here or just start typing your prompt.', { exact: false }).waitFor();
    await page.locator('body').click({ position: { x: 600, y: 300 } });
    await page.keyboard.type('hello there');
    expect(await page.getByTestId('prompt-input').getAttribute('data-open')).toBe('true');
    expect(await page.getByLabel('Prompt').inputValue()).toBe('hello there');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('second line');
    harness.cloud.script({
      config: { streamScenarios: [{ chunks: [line({ type: 'thought', text: 'Reading **notes**' }), line({ type: 'content', text: 'Hi back.' })], delayMs: 300 }] },
    } as any);
    await page.keyboard.press('Enter');
    await page.getByTestId('answer-node').filter({ hasText: 'Hi back.' }).waitFor();
    expect(streamBodies().map((body) => body.prompt)).toEqual(['hello there\nsecond line']);
    await expect.poll(() => empty.count()).toBe(0);
    // Sent from the keyboard, the focus stays in the emptied prompt, so the input stays open for the next one.
    await page.getByRole('button', { name: 'Send' }).waitFor();
    expect(await page.getByLabel('Prompt').evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await page.getByLabel('Prompt').inputValue()).toBe('');
    expect(await page.getByTestId('prompt-input').getAttribute('data-open')).toBe('true');
  });

  it('a long draft keeps the keys of the prompt: it takes the focus and caret, Shift+Enter breaks the line, Enter sends, and it comes back to the text area when short', async () => {
    const page = await openCanvas();
    const prompt = page.getByLabel('Prompt');
    const focused = () =>
      page.evaluate(() => {
        const element = document.activeElement as HTMLElement | null;
        if (element?.getAttribute('aria-label') !== 'Prompt') return 'elsewhere';
        return element instanceof HTMLTextAreaElement ? 'text area' : element.isContentEditable ? 'long-draft editor' : 'other';
      });
    // Right-to-left text first: the direction follows it.
    const long = `שלום ${'x'.repeat(30_000)}`;
    await page.locator('body').click({ position: { x: 600, y: 300 } });
    await page.keyboard.type('h');
    await prompt.fill(long);
    await expect.poll(focused).toBe('long-draft editor');
    // Only the end of the draft is in the page, yet its first word sets the direction.
    expect(await prompt.evaluate((field) => getComputedStyle(field).direction)).toBe('rtl');
    await harness.checkAccessibility(page, 'long draft');
    await page.keyboard.type('END');
    // A key typed elsewhere on the page joins the draft as it now stands, and the editor takes the focus back.
    await page.locator('body').click({ position: { x: 600, y: 300 } });
    await expect.poll(focused).toBe('elsewhere');
    await page.keyboard.type('Z');
    await expect.poll(focused).toBe('long-draft editor');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('tail');
    harness.cloud.script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'Read it.' })], delayMs: 100 }] } } as any);
    await page.keyboard.press('Enter');
    await page.getByTestId('answer-node').filter({ hasText: 'Read it.' }).waitFor();
    expect(streamBodies().map((body) => body.prompt)).toEqual([`${long}ENDZ\ntail`]);
    // The emptied draft is back in the text area, which keeps the focus.
    await expect.poll(focused).toBe('text area');
    expect(await prompt.inputValue()).toBe('');

    // A draft of white space alone cannot be sent; a word makes it a prompt.
    const send = page.getByRole('button', { name: 'Send' });
    await prompt.fill(' '.repeat(25_000));
    await expect.poll(focused).toBe('long-draft editor');
    await expect.poll(() => send.isDisabled()).toBe(true);
    await page.keyboard.type('w');
    await expect.poll(() => send.isEnabled()).toBe(true);
    await page.keyboard.press('Backspace');
    await expect.poll(() => send.isDisabled()).toBe(true);

    // Shortened, the draft returns to the text area with the caret where it was.
    await prompt.fill('y'.repeat(25_000));
    await expect.poll(focused).toBe('long-draft editor');
    await page.keyboard.press('Control+A');
    await page.keyboard.type('short');
    await expect.poll(focused).toBe('text area');
    await page.keyboard.type('!');
    expect(await prompt.inputValue()).toBe('short!');
  });

  it('attachments come through the dialog and from drops, shown with their sizes; a draft previews, a sent one opens in the side viewer', async () => {
    const page = await openCanvas({ files, dialogPaths: ['/home/ada/notes.md'] });
    await page.getByTestId('prompt-strip').hover();
    await page.getByRole('button', { name: 'Attach' }).click();
    const drafts = page.getByRole('list', { name: 'Draft attachments' });
    await drafts.getByText('notes.md', { exact: true }).waitFor();
    // The shell delivers one drop twice: the files are added once.
    await page.waitForFunction(() => (window as any).__fakeNative.listening('kestrin://drag-drop'));
    await page.evaluate(() => {
      const fake = (window as any).__fakeNative;
      fake.send('kestrin://drag-enter', { paths: [] });
      fake.send('kestrin://drag-drop', { paths: ['/home/ada/plan.docx', '/home/ada/tiny.txt'] });
      fake.send('kestrin://drag-drop', { paths: ['/home/ada/tiny.txt', '/home/ada/plan.docx'] });
    });
    await expect.poll(() => drafts.getByRole('listitem').count()).toBe(3);
    expect(await drafts.locator('[data-size]').allInnerTexts()).toEqual(['1.5 KB', '10 KB', '999 B']);
    expect(await drafts.locator('[data-badge]').allInnerTexts()).toEqual(['MD', 'DOCX', 'TXT']);
    await page.screenshot({ path: screenshotPath('prompt-input-drafts.png'), animations: 'disabled' });

    await page.getByRole('button', { name: 'Preview notes.md' }).click();
    const modal = page.getByRole('dialog', { name: 'notes.md' });
    expect(await modal.getByTestId('attachment-text').innerText()).toContain('# Notes');
    await page.keyboard.press('Escape');
    await expect.poll(() => modal.count()).toBe(0);

    harness.cloud.script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'Read all three.' })] }] } } as any);
    await send(page, 'summarise these');
    await page.getByTestId('answer-node').filter({ hasText: 'Read all three.' }).waitFor();
    await page.getByTestId('attachment-pill').filter({ hasText: 'plan.docx' }).click();
    const viewer = page.getByRole('complementary', { name: 'Attachment viewer' });
    for (const text of ['Word Document', 'Preview not available', 'Download File']) await viewer.getByText(text, { exact: true }).waitFor();
    await page.screenshot({ path: screenshotPath('attachment-side-viewer.png'), animations: 'disabled' });
    // The same pill again closes it.
    await page.getByTestId('viewer-backdrop').click({ position: { x: 10, y: 300 } });
    await expect.poll(() => viewer.count()).toBe(0);
  });

  it('Explain on selected answer text puts the question into the input without sending it', async () => {
    const page = await openCanvas();
    harness.cloud.script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'Photosynthesis turns light into sugar.' })] }] } } as any);
    await send(page, 'plants?');
    const answer = page.getByTestId('answer-node').filter({ hasText: 'Photosynthesis' });
    await answer.waitFor();
    // One character shows no menu; the sentence does.
    const selectAndRelease = async (length: number | null) => {
      await answer.getByText('Photosynthesis turns light into sugar.').evaluate((node, length) => {
        const text = node.firstChild!;
        const range = document.createRange();
        range.setStart(text, 0);
        range.setEnd(text, length ?? text.textContent!.length);
        getSelection()!.removeAllRanges();
        getSelection()!.addRange(range);
      }, length);
      const box = (await answer.boundingBox())!;
      await answer.dispatchEvent('mouseup', { clientX: box.x + 40, clientY: box.y + 10 });
    };
    await selectAndRelease(1);
    expect(await page.getByRole('menu').count()).toBe(0);
    await selectAndRelease(null);
    await page.getByRole('menuitem', { name: 'Explain' }).click();
    expect(await page.getByLabel('Prompt').inputValue()).toBe('Explain this further: Photosynthesis turns light into sugar.');
    expect(streamBodies()).toHaveLength(1);
  });
});
