import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_USER } from '../../../../../../../tests/e2e/cloud-standin/server.mjs';
import { AuthService, AUTH_EXPIRY_KEY, AUTH_TOKEN_KEY, REFRESH_TOKEN_KEY } from '../auth';
import { useDraftAttachments, useWebContext } from './session/chatSwitches';
import { ShellOrchestrator, type AuthLike } from './session/orchestrator';
import { shellChatAdapter } from './persistence/chatAdapter';
import { localPreferencesAdapter } from '../settings';
import { installFakeNativeWith, memoryStorage, noHostedSession, useCloudStandin, type FakeNative } from '../../test/helpers';
import { ChatController } from './chatController';

const standin = useCloudStandin();
const QUORVEL = 'https://api.kestrin.example/v1/canvas';

const line = (event: Record<string, unknown>) => `${JSON.stringify(event)}\n`;
const ANSWER = [
  line({ type: 'thought', text: 'Looking' }),
  line({ type: 'content', text: 'Part one===Part two' }),
  line({ type: 'section_start', index: 0 }),
  line({ type: 'section_complete', index: 0, components: [{ componentType: 'hero_section', props: {}, content: 'Title' }] }),
  line({ type: 'title_generated', title: 'A fine title' }),
  line({ type: 'complete', stats: { totalSections: 1, totalComponents: 1, durationMs: 3 } }),
];

let fake: FakeNative;
let events: { name: string; detail: any }[];
let prefs: ReturnType<typeof memoryStorage>;
let token: string;

function controller(extra: { auth?: AuthLike } = {}) {
  const auth: AuthLike = extra.auth ?? { isTokenExpired: () => false, refreshToken: async () => true, getToken: () => token };
  return new ChatController(QUORVEL, 120_000, {
    adapter: shellChatAdapter(),
    preferences: localPreferencesAdapter(prefs),
    orchestrator: new ShellOrchestrator(QUORVEL, { auth: () => auth }),
    isDesktop: () => true,
    contextEnabled: () => true,
    model: () => ({ provider: 'gemini', model: 'gemini-2.5-pro' }),
    dispatch: (name, detail) => events.push({ name, detail }),
  });
}

function calls(cmd: string) {
  return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args as Record<string, any>);
}

function streamBodies() {
  return standin()
    .requests()
    .filter((r) => r.path === '/v1/canvas/stream')
    .map((r) => r.body as Record<string, any>);
}

function storedTurns(): any[] {
  return JSON.parse(localStorage.getItem('__fake_native_state')!).turns;
}

/** Waits until the fake program has been asked for a command n times. */
async function called(cmd: string, n = 1) {
  await expect.poll(() => calls(cmd).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(n);
}

beforeEach(() => {
  events = [];
  prefs = memoryStorage();
  useDraftAttachments.getState().clearDraftAttachments();
  token = standin().issueTokens(DEFAULT_USER.email).access_token;
  fake = installFakeNativeWith({ cloudUrl: standin().url });
});

afterEach(() => fake.remove());

describe('submit', () => {
  it('the first prompt creates the conversation, streams with the approved context and stores the answer document in its turn', async () => {
    standin().script({ config: { streamScenarios: [{ chunks: ANSWER }] } } as any);
    const chat = controller();
    const clientId = chat.holder.getState().id;
    const result = await chat.submit('Hello there https://a.example https://a.example');

    expect(result).toMatchObject({ ok: true, content: 'Part one===Part two', paragraphs: 1, operations: 1, errors: [] });
    expect(calls('build_context')[0]).toMatchObject({ conversationId: clientId, userMessage: expect.any(String), contextEnabled: true, maxChunks: 8, contextQuality: 0.12 });
    const conversationId = chat.holder.getState().id;
    expect(conversationId).not.toBe(clientId);
    expect(events[0]).toEqual({ name: 'chat:created', detail: { sessionId: conversationId } });
    const [body] = streamBodies();
    expect(body).toMatchObject({ prompt: 'Hello there https://a.example https://a.example', chatId: conversationId, isNewChat: true, l1Model: 'gemini-2.5-pro' });
    expect(body.context.history).toEqual([]);
    expect(body.webContext).toBeUndefined();

    const [turn] = storedTurns();
    expect(turn.payload).toEqual({
      type: 'turn',
      data: {
        user: { text: 'Hello there https://a.example https://a.example', attachments: [], context_chunks: [], rulesets: [], images: [] },
        assistant: {
          text: 'Part one===Part two',
          l3_content: { version: 1, nodes: [{ id: 'node-0', type: 'hero_section', props: {}, content: 'Title' }] },
          attachments: [],
          resource_links: [],
        },
        tool_operations: [],
      },
    });
    await expect.poll(() => JSON.parse(localStorage.getItem('__fake_native_state')!).conversations[0].title).toBe('A fine title');
    expect(chat.doc.nodes.map((n) => [n.type, n.props.content ?? n.props.title])).toEqual([
      ['user_prompt', 'Hello there https://a.example https://a.example'],
      ['hero_section', 'Title'],
      ['smart_text', 'Part two'],
    ]);
    expect(chat.session.history.map((m) => m.role)).toEqual(['user', 'assistant']);
    expect(chat.ui.getState().isStreaming).toBe(false);
  });

  it('a context review holds the prompt; approval reports the items, sends the preamble and keeps the chunks with the prompt', async () => {
    const chunk = {
      id: '0b7e0b8e-1111-4222-8333-944455556666',
      type: 'document',
      title: 'Plan',
      content: 'Ship friday',
      source: 'notes',
      appName: 'Editor',
      relevance: 0.8,
      isSticky: false,
    };
    fake.remove();
    localStorage.removeItem('__fake_native_state');
    fake = installFakeNativeWith({
      cloudUrl: standin().url,
      contextResults: [{ sessionId: 'ticket-1', chunks: [chunk], proposals: [], history: [{ role: 'user', content: 'earlier' }], totalTokens: 9, truncatedPrompt: 'When?' }],
    });
    standin().script({ config: { streamScenarios: [{ chunks: ANSWER }] } } as any);
    const chat = controller();
    const held = await chat.submit('When do we ship, in great detail?');
    expect(held).toMatchObject({ ok: true, contextReview: true });
    expect(chat.review.getState()).toMatchObject({ status: 'review', ticketId: 'ticket-1', originalPrompt: 'When?' });
    expect(calls('conv_create')).toEqual([]);

    const sent = await chat.approveContext();
    expect(sent.ok).toBe(true);
    expect(calls('approve_context_chunks')[0]).toMatchObject({ userMessage: 'When?', approvedChunkIds: [chunk.id], adaptiveLearningEnabled: true });
    expect(calls('build_context')).toHaveLength(1);
    const [body] = streamBodies();
    expect(body.prompt).toBe('When?');
    expect(body.context.history).toEqual([{ role: 'user', content: 'earlier' }]);
    expect(body.context.external).toMatch(/^You are an intelligent personal assistant\. Current Time: /);
    expect(body.context.external.endsWith('\n\n---\n\n[Context 1: Plan]\nShip friday')).toBe(true);
    // The answer write keeps the chunks stored with the prompt.
    const [turn] = storedTurns();
    expect(turn.payload.data.user.context_chunks).toEqual([
      { chunk_id: chunk.id, title: 'Plan', source: 'notes', app_name: 'Editor', chunk_type: 'document', relevance_score: 0.8 },
    ]);
    expect(turn.assistantText).toBe('Part one===Part two');
    // The prompt as the context manager shortened it is the one stored.
    expect(turn.userText).toBe('When?');
  });

  it('reads the preferences at each submit: auto retrieval off skips build_context, a new limit applies at once', async () => {
    standin().script({ config: { streamScenarios: [{ chunks: ANSWER }, { chunks: ANSWER }] } } as any);
    const chat = controller();
    prefs.setItem('canvas:preferences', JSON.stringify({ contextAutoRetrieval: false }));
    await chat.submit('one');
    expect(calls('build_context')).toEqual([]);
    prefs.setItem('canvas:preferences', JSON.stringify({ contextMaxChunks: 4, contextQuality: 'high' }));
    await chat.submit('two');
    expect(calls('build_context')[0]).toMatchObject({ maxChunks: 4, contextQuality: 0.4 });
    expect(streamBodies()[1]).toMatchObject({ chatId: chat.holder.getState().id });
    expect(streamBodies()[1].isNewChat).toBe(false);
  });

  it('sends the addresses of a prompt once each, and only while the Web switch is on', async () => {
    standin().script({ config: { streamScenarios: [{ chunks: ANSWER }, { chunks: ANSWER }] } } as any);
    const chat = controller();
    const prompt = 'see https://a.example/x?y=1) and <https://b.example> then https://a.example/x?y=1';
    await chat.submit(prompt);
    useWebContext.getState().setEnabled(true);
    try {
      await chat.submit(prompt);
    } finally {
      useWebContext.getState().setEnabled(false);
    }
    expect(streamBodies().map((b) => b.webContext)).toEqual([undefined, { enabled: true, urls: ['https://a.example/x?y=1', 'https://b.example'] }]);
  });

  it('after a review the prompt and the progress show at once, while the approval and the store are still under way', async () => {
    const chunk = { id: '0b7e0b8e-1111-4222-8333-944455556667', type: 'document', title: 'Plan', content: 'Ship friday', source: 'notes', appName: 'Editor', relevance: 0.8 };
    fake.remove();
    localStorage.removeItem('__fake_native_state');
    fake = installFakeNativeWith({ cloudUrl: standin().url, contextResults: [{ sessionId: 't', chunks: [chunk], proposals: [], history: [], totalTokens: 1 }] });
    standin().script({ config: { streamScenarios: [{ chunks: ANSWER }] } } as any);
    let release!: () => void;
    const approval = new Promise<null>((resolve) => (release = () => resolve(null)));
    fake.handlers.set('approve_context_chunks', () => approval);
    const chat = controller();
    expect(await chat.submit('When?')).toMatchObject({ contextReview: true });
    expect(chat.ui.getState().isPreparing).toBe(false);

    const sending = chat.approveContext();
    await called('approve_context_chunks');
    expect(chat.review.getState().status).toBe('idle');
    expect(chat.ui.getState().isPreparing).toBe(true);
    expect(chat.doc.nodes.map((n) => [n.type, n.props.content, n.props._messageId])).toEqual([['user_prompt', 'When?', undefined]]);
    // The approval still comes first: nothing is stored or streamed before it returns.
    expect(calls('turn_create')).toEqual([]);
    expect(calls('stream_prompt')).toEqual([]);

    release();
    expect((await sending).ok).toBe(true);
    const prompts = chat.doc.nodes.filter((n) => n.type === 'user_prompt');
    expect(prompts).toHaveLength(1);
    expect(prompts[0].props._messageId).toMatch(/-user$/);
    expect(chat.ui.getState()).toMatchObject({ isPreparing: false, isStreaming: false });
  });

  it('a failed store of the first prompt starts no stream and shows no node', async () => {
    fake.handlers.set('turn_create', () => {
      throw 'disk full';
    });
    const chat = controller();
    const result = await chat.submit('hi');
    expect(result).toMatchObject({ ok: false, errors: ['Failed to save message: disk full'] });
    expect(chat.doc.nodes).toEqual([]);
    expect(calls('stream_prompt')).toEqual([]);
    expect(chat.holder.getState().status).toBe('pending');
  });
});

describe('stop, new chat and overlapping runs', () => {
  const slow = (delayMs: number) => ({
    chunks: [line({ type: 'content', text: 'partial ' }), line({ type: 'content', text: 'more ' }), line({ type: 'content', text: 'end' })],
    delayMs,
  });

  it('stop keeps the nodes built so far and stores nothing of the answer', async () => {
    standin().script({ config: { streamScenarios: [slow(1500)] } } as any);
    const chat = controller();
    const running = chat.submit('go');
    await expect.poll(() => chat.doc.nodes.length, { timeout: 10_000 }).toBe(2);
    chat.abort();
    const result = await running;
    expect(chat.ui.getState().isStreaming).toBe(false);
    expect(chat.doc.nodes[1].props.content).toMatch(/^partial/);
    expect(result.content).toMatch(/^partial/);
    expect(storedTurns()[0].assistantText).toBeNull();
    expect(chat.session.history.map((m) => m.role)).toEqual(['user']);
  });

  it("a stop followed at once by a new submit: the old run's late end leaves the new run streaming and subscribed", async () => {
    standin().script({ config: { streamScenarios: [slow(500), slow(1000)] } } as any);
    const chat = controller();
    const first = chat.submit('first');
    await expect.poll(() => chat.doc.nodes.length, { timeout: 10_000 }).toBe(2);
    chat.abort();
    const second = chat.submit('second');
    await first;
    await called('stream_prompt', 2);
    expect(chat.ui.getState().isStreaming).toBe(true);
    await second;
    const last = chat.doc.nodes[chat.doc.nodes.length - 1];
    expect(last.props.content).toBe('partial more end');
    expect(fake.listening('quorvel-stream')).toBe(false);
    const turns = storedTurns();
    expect(turns.map((t: any) => [t.userText, t.assistantText])).toEqual([
      ['first', null],
      ['second', 'partial more end'],
    ]);
  });

  it('a new chat during a stream stores the answer and its title in the old conversation', async () => {
    standin().script({
      config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'late answer' }), line({ type: 'title_generated', title: 'Old one' })], delayMs: 600 }] },
    } as any);
    const chat = controller();
    const running = chat.submit('old prompt');
    await called('stream_prompt');
    await expect.poll(() => chat.holder.getState().status).toBe('active');
    const oldId = chat.holder.getState().id;
    chat.clear();
    expect(chat.doc.nodes).toEqual([]);
    const result = await running;
    expect(result.errors).toEqual(['Aborted']);
    expect(chat.doc.nodes).toEqual([]);
    expect(chat.holder.getState().status).toBe('pending');
    expect(storedTurns()[0]).toMatchObject({ convId: oldId, assistantText: 'late answer' });
    await expect.poll(() => JSON.parse(localStorage.getItem('__fake_native_state')!).conversations[0].title).toBe('Old one');
    expect(events.filter((e) => e.name === 'chat:updated').map((e) => e.detail.sessionId)).toContain(oldId);
  });
});

describe('load and edit', () => {
  async function conversation(chat: ChatController, prompts: string[]) {
    standin().script({ config: { streamScenarios: prompts.map((p) => ({ chunks: [line({ type: 'content', text: `answer to ${p}` })] })) } } as any);
    for (const prompt of prompts) await chat.submit(prompt);
    return chat.holder.getState().id;
  }

  it('a loaded conversation shows its prompts and answers and can go on', async () => {
    const first = controller();
    const id = await conversation(first, ['P1', 'P2']);
    const chat = controller();
    const loaded = await chat.loadSession(id);
    expect(loaded).toEqual({ success: true, messageCount: 4 });
    expect(chat.doc.nodes.map((n) => [n.type, n.props.content])).toEqual([
      ['user_prompt', 'P1'],
      ['smart_text', 'answer to P1'],
      ['user_prompt', 'P2'],
      ['smart_text', 'answer to P2'],
    ]);
    expect(chat.session.getState()).toMatchObject({ sessionId: id, sessionStatus: 'active' });
    expect(await chat.loadSession('0f0f0f0f-0000-4000-8000-000000000000')).toMatchObject({ success: false, error: 'Session not found: 0f0f0f0f-0000-4000-8000-000000000000' });
    expect(chat.holder.getState().status).toBe('pending');
  });

  it("a loaded conversation reads every prompt's attachments in one call", async () => {
    const id = await conversation(controller(), ['P1', 'P2', 'P3']);
    const turns = [...fake.state.turns].filter((t: any) => t.convId === id).sort((a: any, b: any) => a.depth - b.depth);
    const file = (name: string, turnId: string) => ({ id: crypto.randomUUID(), originalFilename: name, mimeType: 'text/plain', sizeBytes: 4, fileType: 'text', data: '', turnId });
    const [notes, plan, other] = [file('notes.txt', turns[0].id), file('plan.txt', turns[2].id), file('other.txt', crypto.randomUUID())];
    fake.state.attachments.push(notes, plan, other);
    const record = ({ turnId: _, data: __, ...shown }: ReturnType<typeof file>) => shown;

    const chat = controller();
    expect(await chat.loadSession(id)).toEqual({ success: true, messageCount: 6 });
    expect(calls('get_attachments_for_messages')).toEqual([{ messageIds: turns.map((t: any) => t.id) }]);
    expect(calls('get_attachments_for_message')).toEqual([]);
    const prompts = chat.session.getState().history.filter((m) => m.role === 'user');
    expect(prompts.map((m) => m.attachments)).toEqual([[record(notes)], undefined, [record(plan)]]);

    // Without the attachments the conversation still opens.
    fake.handlers.set('get_attachments_for_messages', () => {
      throw 'Invalid turn ID: invalid character';
    });
    const again = controller();
    expect(await again.loadSession(id)).toEqual({ success: true, messageCount: 6 });
    expect(again.doc.nodes.filter((n) => n.type === 'user_prompt').map((n) => n.props.content)).toEqual(['P1', 'P2', 'P3']);
  });

  it('an edit writes nothing until its answer is complete, then rewrites its own turn and drops the later ones', async () => {
    const chat = controller();
    const id = await conversation(chat, ['P1', 'P2', 'P3']);
    const p2 = chat.doc.nodes.find((n) => n.props.content === 'P2')!;
    const before = JSON.stringify(storedTurns());
    standin().script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'new answer' })], delayMs: 300 }] } } as any);
    const editing = chat.updatePrompt(p2.id, 'P2 edited');
    await called('stream_prompt', 4);
    expect(JSON.stringify(storedTurns())).toBe(before);
    const result = await editing;
    expect(result.ok).toBe(true);
    expect(streamBodies()[3].context.history).toEqual([
      expect.objectContaining({ role: 'user', content: 'P1' }),
      expect.objectContaining({ role: 'assistant', content: 'answer to P1' }),
    ]);
    expect(streamBodies()[3].isNewChat).toBeUndefined();
    expect(storedTurns().map((t: any) => [t.depth, t.userText, t.assistantText])).toEqual([
      [0, 'P1', 'answer to P1'],
      [1, 'P2 edited', 'new answer'],
    ]);
    expect(chat.doc.nodes.map((n) => n.props.content)).toEqual(['P1', 'answer to P1', 'P2 edited', 'new answer']);
    expect(events.at(-1)).toEqual({ name: 'chat:updated', detail: { sessionId: id } });
  });

  it('a failed edit leaves the store untouched and the canvas as it was', async () => {
    const chat = controller();
    await conversation(chat, ['P1', 'P2']);
    const nodes = JSON.stringify(chat.doc.nodes);
    const before = JSON.stringify(storedTurns());
    standin().script({
      config: { streamScenarios: [{ chunks: [line({ type: 'content', text: 'x' }), line({ type: 'error', message: 'boom', context: 'model', recoverable: false })] }] },
    } as any);
    const result = await chat.updatePrompt(chat.doc.nodes[0].id, 'P1 again');
    expect(result).toMatchObject({ ok: false, errors: ['[model] boom'] });
    expect(JSON.stringify(chat.doc.nodes)).toBe(nodes);
    expect(JSON.stringify(storedTurns())).toBe(before);
    expect(chat.isUpdating).toBe(false);
  });

  it('the edit cut keeps the history right when an earlier prompt went unanswered', async () => {
    const chat = controller();
    standin().script({
      config: {
        streamScenarios: [
          { status: 500, body: 'down' },
          { chunks: [line({ type: 'content', text: 'A2' })] },
          { chunks: [line({ type: 'content', text: 'A3' })] },
          { chunks: [line({ type: 'content', text: 'A3b' })] },
        ],
      },
    } as any);
    await chat.submit('P1');
    await chat.submit('P2');
    await chat.submit('P3');
    expect(chat.session.history.map((m) => m.content)).toEqual(['P1', 'P2', 'A2', 'P3', 'A3']);
    const p3 = chat.doc.nodes.find((n) => n.props.content === 'P3')!;
    await chat.updatePrompt(p3.id, 'P3b');
    expect(streamBodies()[3].context.history.map((m: any) => m.content)).toEqual(['P1', 'P2', 'A2']);
    expect(chat.session.history.map((m) => m.content)).toEqual(['P1', 'P2', 'A2', 'P3b', 'A3b']);
  });

  it.each([
    ['', 'Empty prompt'],
    ['x', 'Node not found'],
  ])('refuses an edit: %j → %s', async (text, error) => {
    const chat = controller();
    expect((await chat.updatePrompt('missing', text)).errors).toEqual([error]);
  });
});

describe('access token', () => {
  it('an expired token is refreshed before the stream; the service accepts the new one', async () => {
    standin().script({ config: { tokenLifetimeSeconds: -60, streamScenarios: [{ chunks: ANSWER }] } } as any);
    const expired = standin().issueTokens(DEFAULT_USER.email);
    standin().script({ config: { tokenLifetimeSeconds: 3600 } } as any);
    const storage = memoryStorage({
      [AUTH_TOKEN_KEY]: expired.access_token,
      [AUTH_EXPIRY_KEY]: String(Date.now() - 1000),
      [REFRESH_TOKEN_KEY]: expired.refresh_token,
    });
    const auth = new AuthService({ storage, baseUrl: standin().url, hostedClient: noHostedSession as any });
    const chat = controller({ auth });
    const result = await chat.submit('hello');
    expect(result.ok).toBe(true);
    const paths = standin()
      .requests()
      .map((r) => `${r.path} ${r.status}`);
    expect(paths).toEqual(['/v1/auth/refresh 200', '/v1/canvas/stream 200']);
    expect(calls('stream_prompt')[0].authToken).toBe(storage.getItem(AUTH_TOKEN_KEY));
    expect(calls('stream_prompt')[0].authToken).not.toBe(expired.access_token);
  });
});
