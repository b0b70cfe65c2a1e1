import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeNativeWith, memoryStorage, type FakeNative } from '../../../test/helpers';
import { browserChatAdapter, chunkRef, fileTypeOf, shellChatAdapter, turnMessages, type TurnRecord } from './chatAdapter';

let fake: FakeNative;
beforeEach(() => {
  fake = installFakeNativeWith({});
});
afterEach(() => fake.remove());

const state = () => JSON.parse(localStorage.getItem('__fake_native_state')!);

describe('shell conversation adapter', () => {
  it('lists every conversation page by page under a readable title', async () => {
    const adapter = shellChatAdapter();
    for (let i = 0; i < 102; i += 1) await adapter.create();
    const { session } = await adapter.createWithMessage('user', `${'word '.repeat(20)}end`);
    const list = await adapter.list();
    expect(list).toHaveLength(103);
    expect(fake.calls.filter((c) => c.cmd === 'conv_list').map((c) => c.args.offset)).toEqual([0, 100]);
    const titled = list.find((s) => s.id === session.id)!;
    expect(titled.title).toBe('word '.repeat(12));
    expect(titled.messageCount).toBe(2);
  });

  it('names a conversation once, by its first prompt, stored and shown alike; previews an answer without its Markdown', async () => {
    const adapter = shellChatAdapter();
    const { session, message } = await adapter.createWithMessage('user', 'What is **due** on Friday?');
    expect(session.title).toBe('What is due on Friday?');
    const answer = '# A streamed answer\n\nThis is the **first** part, with `code` and a [link](https://x.example).\n\n- one\n- two';
    await adapter.addMessage(session.id, 'assistant', answer, null, undefined, { turnId: message.id.replace(/-user$/, '') });
    const [listed] = await adapter.list();
    expect(listed.lastMessagePreview).toBe('A streamed answer This is the first part, with code and a link. one two');
    expect(listed.title).toBe('What is due on Friday?');
    expect((await adapter.get(session.id))!.title).toBe('What is due on Friday?');
  });

  it('lists a conversation stored without a name under its last answer', async () => {
    const adapter = shellChatAdapter();
    const session = await adapter.create();
    await adapter.addMessage(session.id, 'user', 'q');
    await adapter.addMessage(session.id, 'assistant', 'Hello there');
    const [listed] = await adapter.list();
    expect(listed.title).toBe('Hello there');
  });

  it('adds a prompt under the first deepest turn, and an answer into the named turn keeping its chunks', async () => {
    const adapter = shellChatAdapter();
    const { session, message } = await adapter.createWithMessage('user', 'root', null, [{ id: 'not-a-uuid', title: 'T', type: 'memory', relevance: 0.5 }]);
    expect(message).toMatchObject({ role: 'user', content: 'root', sequenceNum: 0 });
    const rootId = message.id.replace(/-user$/, '');
    const a = await adapter.addMessage(session.id, 'user', 'a');
    const turns = state().turns;
    // A second turn at depth 1 beside the first one.
    fake.handlers.get('turn_create')!({ convId: session.id, parentTurnId: rootId, userText: 'b' });
    const c = await adapter.addMessage(session.id, 'user', 'c');
    expect(state().turns.find((t: any) => `${t.id}-user` === c.id).parentId).toBe(a.id.replace(/-user$/, ''));
    expect(turns).toBeDefined();

    const answer = await adapter.addMessage(session.id, 'assistant', 'root answer', '{oops', undefined, { turnId: rootId });
    expect(answer).toMatchObject({ id: `${rootId}-assistant`, content: 'root answer', sequenceNum: 1 });
    const root = state().turns.find((t: any) => t.id === rootId);
    expect(root.payload.data.assistant.l3_content).toBeNull();
    expect(root.payload.data.user.context_chunks).toEqual([{ chunk_id: expect.stringMatching(/^[0-9a-f-]{36}$/), title: 'T', chunk_type: 'memory', relevance_score: 0.5 }]);
  });

  it('deletes the turns deeper than a sequence number and rewrites one side of a turn', async () => {
    const adapter = shellChatAdapter();
    const { session } = await adapter.createWithMessage('user', 'P1');
    await adapter.addMessage(session.id, 'assistant', 'A1', '{"version":1,"nodes":[{"id":"node-0","type":"smart_text"}]}');
    const p2 = await adapter.addMessage(session.id, 'user', 'P2');
    await adapter.addMessage(session.id, 'user', 'P3');
    await adapter.addMessage(session.id, 'user', 'P4');
    expect(await adapter.deleteMessagesAfterSequence(session.id, 3)).toBe(2);
    expect(state().turns.map((t: any) => t.userText)).toEqual(['P1', 'P2']);
    const first = (await adapter.get(session.id))!.messages[0];
    await adapter.updateMessageContent(first.id, 'P1 again');
    const record = (await adapter.get(session.id))!;
    expect(record.messages.map((m) => [m.role, m.content, m.sequenceNum])).toEqual([
      ['user', 'P1 again', 0],
      ['assistant', 'A1', 1],
      ['user', 'P2', 2],
    ]);
    expect(record.messages[1].l3Content).toBe('{"version":1,"nodes":[{"id":"node-0","type":"smart_text"}]}');
    await expect(adapter.updateMessageContent('bad', 'x')).rejects.toThrow('Invalid message ID format: bad. Expected {turnId}-user or {turnId}-assistant');
    expect(p2.sequenceNum).toBe(2);
  });

  it('keeps an answer made only of components', () => {
    const turn: TurnRecord = {
      id: 't',
      parentId: null,
      depth: 1,
      userText: 'Q',
      assistantText: '',
      l3Content: '{"version":1,"nodes":[{"id":"node-0","type":"metric_card"}]}',
      createdAt: '2025-01-01T00:00:00+00:00',
    };
    expect(turnMessages(turn).map((m) => [m.id, m.sequenceNum])).toEqual([
      ['t-user', 2],
      ['t-assistant', 3],
    ]);
    expect(turnMessages({ ...turn, l3Content: '{"version":1,"nodes":[]}' }).map((m) => m.role)).toEqual(['user']);
  });

  it.each([
    ['image/png', 'image'],
    ['application/pdf', 'pdf'],
    ['text/markdown', 'text'],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'word'],
    ['application/vnd.ms-excel', 'excel'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'excel'],
    ['application/vnd.openxmlformats-officedocument.presentationml.presentation', 'powerpoint'],
    ['application/json', 'code'],
    ['application/zip', 'unknown'],
  ])('classifies %s as %s', (mime, type) => {
    expect(fileTypeOf(mime)).toBe(type);
  });

  it('writes a chunk reference with its keys in order, leaving absent ones out', () => {
    const id = 'ABCDEF01-2345-4678-89AB-CDEF01234567';
    expect(Object.entries(chunkRef({ id, source: 's', appName: 'a', type: 'document', relevance: 0.3, title: 't' }))).toEqual([
      ['chunk_id', id],
      ['title', 't'],
      ['source', 's'],
      ['app_name', 'a'],
      ['chunk_type', 'document'],
      ['relevance_score', 0.3],
    ]);
  });
});

describe('browser conversation adapter', () => {
  it('keeps conversations in local storage, newest first, with numbered messages', async () => {
    let now = 1;
    const storage = memoryStorage({ 'canvas:chat:index': 'not json' });
    const adapter = browserChatAdapter(storage, () => now++);
    const { session } = await adapter.createWithMessage('user', 'one');
    const other = await adapter.create();
    await adapter.addMessage(session.id, 'assistant', 'two');
    expect((await adapter.list()).map((s) => s.id)).toEqual([session.id, other.id]);
    const record = (await adapter.get(session.id))!;
    expect(record.messages.map((m) => [m.content, m.sequenceNum])).toEqual([
      ['one', 1],
      ['two', 2],
    ]);
    await expect(adapter.addMessage('missing', 'user', 'x')).rejects.toThrow('Session not found: missing');
    expect(await adapter.deleteMessagesAfterSequence(session.id, 1)).toBe(1);
  });
});
