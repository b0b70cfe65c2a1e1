import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_USER } from '../../../../../../../../tests/e2e/cloud-standin/server.mjs';
import { installFakeNativeWith, memoryStorage, useCloudStandin, type FakeNative } from '../../../test/helpers';
import { SYNCED_CHAT_IDS_KEY } from '../../auth';
import { chatSync, LAST_USER_KEY, type ChatSyncDeps } from './chatSync';

const standin = useCloudStandin();
let fake: FakeNative;
let storage: ReturnType<typeof memoryStorage>;
let events: unknown[];

const native = () => JSON.parse(localStorage.getItem('__fake_native_state')!);

function deps(token: string | null): ChatSyncDeps {
  return {
    storage,
    baseUrl: standin().url,
    authorization: () => (token ? `Bearer ${token}` : null),
    isDesktop: () => true,
    dispatch: (name, detail) => events.push([name, detail]),
  };
}

beforeEach(() => {
  fake = installFakeNativeWith({});
  storage = memoryStorage();
  events = [];
});
afterEach(() => fake.remove());

describe('cloud conversation import', () => {
  it('pairs prompts with their answers, chains the turns and imports each cloud conversation once, even from overlapping runs', async () => {
    const tokens = standin().issueTokens(DEFAULT_USER.email);
    const userId = tokens.user.id;
    standin().script({
      chats: {
        [DEFAULT_USER.email]: [
          {
            id: 'cloud-1',
            title: 'Trip',
            messages: [
              { role: 'user', content: 'Q1' },
              { role: 'assistant', content: 'A1' },
              { role: 'assistant', content: 'stray' },
              { role: 'user', content: 'Q2' },
            ],
          },
          { id: 'cloud-2', title: '', messages: [{ role: 'user', content: 'only' }] },
        ],
      },
    });
    await Promise.all([chatSync(userId, { fromToken: true }, deps(tokens.access_token)), chatSync(userId, { fromToken: true }, deps(tokens.access_token))]);
    const { conversations, turns } = native();
    expect(conversations.map((c: any) => c.title)).toEqual(['Trip', 'cloud-2']);
    const trip = turns.filter((t: any) => t.convId === conversations[0].id);
    expect(trip.map((t: any) => [t.depth, t.userText, t.assistantText])).toEqual([
      [0, 'Q1', 'A1'],
      [1, 'Q2', null],
    ]);
    expect(trip[1].parentId).toBe(trip[0].id);
    expect(storage.getItem(LAST_USER_KEY)).toBe(userId);
    // Signed out (the imported list goes) and in again: the linked copies still exist.
    storage.removeItem(SYNCED_CHAT_IDS_KEY);
    await chatSync(userId, { fromToken: true }, deps(tokens.access_token));
    expect(native().conversations).toHaveLength(2);
  });

  it('pages through more than 100 conversations', async () => {
    const tokens = standin().issueTokens(DEFAULT_USER.email);
    standin().script({ chats: { [DEFAULT_USER.email]: Array.from({ length: 101 }, (_, i) => ({ id: `c${i}`, title: `T${i}`, messages: [] })) } });
    await chatSync(tokens.user.id, { fromToken: true }, deps(tokens.access_token));
    expect(native().conversations).toHaveLength(101);
  });

  it('a different user clears the local conversations even when the cloud list fails', async () => {
    fake.handlers.get('conv_create')!({ workspaceId: 'w', ownerId: 'o', title: 'theirs' });
    storage.setItem(LAST_USER_KEY, 'someone-else');
    await chatSync('new-user', { fromToken: true }, deps(null));
    expect(native().conversations).toEqual([]);
    expect(storage.getItem(LAST_USER_KEY)).toBe('new-user');
    expect(events).toEqual([['chat:created', { sessionId: 'sync' }]]);
  });

  it('an id that only stands in for the user is never compared, never stored, and clears nothing', async () => {
    fake.handlers.get('conv_create')!({ workspaceId: 'w', ownerId: 'o', title: 'mine' });
    storage.setItem(LAST_USER_KEY, 'real-user-id');
    await chatSync('ada@example.com', { fromToken: false }, deps(null));
    expect(native().conversations.map((c: any) => c.title)).toEqual(['mine']);
    expect(storage.getItem(LAST_USER_KEY)).toBe('real-user-id');
  });

  it('a conversation whose import fails half way leaves no copy and is imported whole next time', async () => {
    const tokens = standin().issueTokens(DEFAULT_USER.email);
    standin().script({ chats: { [DEFAULT_USER.email]: [{ id: 'c', title: 'T', messages: [{ role: 'user', content: 'Q' }] }] } });
    const create = fake.handlers.get('turn_create')!;
    fake.handlers.set('turn_create', () => {
      throw 'store busy';
    });
    await chatSync(tokens.user.id, { fromToken: true }, deps(tokens.access_token));
    expect(native().conversations).toEqual([]);
    fake.handlers.set('turn_create', create);
    await chatSync(tokens.user.id, { fromToken: true }, deps(tokens.access_token));
    expect(native().conversations).toHaveLength(1);
    expect(native().turns).toHaveLength(1);
  });
});
