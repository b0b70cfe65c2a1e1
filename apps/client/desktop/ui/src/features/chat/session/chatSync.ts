// At sign-in, copies the user's cloud conversations that the local store does
// not hold yet into it, as ordinary conversations. A different user's sign-in
// first clears the previous user's local conversations. Never fails the
// sign-in: every failure is logged.
//
// Each imported cloud conversation is linked to its local copy in local
// storage ("kestrin-imported-chat-links", cloud id → local id, kept across
// sign-outs); a cloud conversation whose linked copy still exists is never
// imported again, and a copy whose import failed half way is removed. Runs are serialised, so two sign-in reports close together
// cannot import one conversation twice.

import { errorText, invoke, isDesktop } from '../../../bridge/native';
import { guardedStorage, isPlainObject, readJson, type KeyValueStorage } from '../../../lib/storage';
import { getApiConfig } from '../../../config/apiConfig';
import { getAuthService, SYNCED_CHAT_IDS_KEY } from '../../auth';
import { OWNER_ID, WORKSPACE_ID, exchangePayload } from '../persistence/chatAdapter';

export const LAST_USER_KEY = 'kestrin-last-user-id';
export const IMPORT_LINKS_KEY = 'kestrin-imported-chat-links';
const CHATS_PAGE = 100;
const MESSAGES_PAGE = 200;

export interface ChatSyncDeps {
  call?: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  fetchFn?: typeof fetch;
  baseUrl?: string;
  authorization?: () => string | null;
  storage?: KeyValueStorage;
  isDesktop?: () => boolean;
  dispatch?: (name: string, detail: unknown) => void;
}

export interface ChatSyncIdentity {
  /** True when the id is the access token's own user id, not a stand-in such as the e-mail address. */
  fromToken: boolean;
}

function listOf(body: unknown, key: 'chats' | 'messages'): unknown[] {
  const data = isPlainObject(body) ? body.data : undefined;
  const candidates = [isPlainObject(data) ? data[key] : undefined, data, isPlainObject(body) ? body[key] : undefined, body];
  for (const candidate of candidates) if (candidate !== undefined) return Array.isArray(candidate) ? candidate : [];
  return [];
}

let chain: Promise<void> = Promise.resolve();

/** One import for the user; runs after any import still under way. */
export function chatSync(userId: string, identity: ChatSyncIdentity = { fromToken: true }, deps: ChatSyncDeps = {}): Promise<void> {
  const run = chain.then(() => importChats(userId, identity, deps));
  chain = run.catch(() => undefined);
  return run;
}

async function importChats(userId: string, identity: ChatSyncIdentity, deps: ChatSyncDeps): Promise<void> {
  const inShell = (deps.isDesktop ?? isDesktop)();
  if (!inShell) {
    console.log('[ChatSync] Not inside the desktop program; import skipped');
    return;
  }
  const call = deps.call ?? invoke;
  const storage = deps.storage ?? guardedStorage();
  const fetchFn = deps.fetchFn ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const baseUrl = (deps.baseUrl ?? getApiConfig().baseUrl).replace(/\/+$/, '');
  const authorization = deps.authorization ?? (() => getAuthService().getAuthorizationHeader());
  const dispatch = deps.dispatch ?? ((name, detail) => window.dispatchEvent(new CustomEvent(name, { detail })));

  const lastUser = storage.getItem(LAST_USER_KEY);
  // An id that only stands in for the user (the e-mail address) is never
  // compared with a real one: that would take the same person for another.
  const sameUser = identity.fromToken ? lastUser === userId : true;
  if (identity.fromToken && lastUser !== null && !sameUser) {
    console.log('[ChatSync] Different user detected. Last:', lastUser, 'Now:', userId);
    try {
      await call('conv_clear_all');
    } catch (error) {
      console.warn('[ChatSync] Failed to clear local data:', errorText(error));
    }
    storage.removeItem(IMPORT_LINKS_KEY);
    storage.removeItem(SYNCED_CHAT_IDS_KEY);
  }
  const changedUser = identity.fromToken && lastUser !== userId;
  const remember = () => {
    if (identity.fromToken) storage.setItem(LAST_USER_KEY, userId);
  };

  const get = async (path: string, fallback: string) => {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    const auth = authorization();
    if (auth) headers.Authorization = auth;
    const response = await fetchFn(`${baseUrl}${path}`, { headers });
    if (!response.ok) {
      let text = '';
      try {
        text = await response.text();
      } catch {
        /* nothing readable */
      }
      throw new Error(text || fallback);
    }
    return response.json();
  };
  const paged = async (path: string, key: 'chats' | 'messages', size: number, fallback: string) => {
    const all: unknown[] = [];
    for (let offset = 0; ; offset += size) {
      const page = listOf(await get(`${path}?limit=${size}&offset=${offset}`, fallback), key);
      all.push(...page);
      if (page.length < size) return all;
    }
  };

  let chats: unknown[];
  try {
    chats = await paged('/v1/chats', 'chats', CHATS_PAGE, 'Failed to fetch chats');
  } catch (error) {
    console.warn('[ChatSync] Failed to fetch chats:', errorText(error));
    remember();
    if (changedUser) dispatch('chat:created', { sessionId: 'sync' });
    return;
  }

  const links = (): Record<string, string> => {
    const value = readJson(storage, IMPORT_LINKS_KEY);
    return isPlainObject(value) ? (value as Record<string, string>) : {};
  };
  const synced = (): string[] => {
    const value = readJson(storage, SYNCED_CHAT_IDS_KEY);
    return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
  };
  const alreadyImported = async (cloudId: string) => {
    const local = links()[cloudId];
    if (!local) return false;
    try {
      return (await call('conv_get', { id: local })) != null;
    } catch {
      return false;
    }
  };

  let added = 0;
  for (const chat of chats) {
    if (!isPlainObject(chat) || typeof chat.id !== 'string') continue;
    const cloudId = chat.id;
    if (await alreadyImported(cloudId)) continue;
    const title = typeof chat.title === 'string' ? chat.title : '';
    let created: { id: string } | undefined;
    try {
      created = await call<{ id: string }>('conv_create', { workspaceId: WORKSPACE_ID, ownerId: OWNER_ID, title: title || cloudId });
      if (title) await call('conv_update_title', { id: created.id, title });
      const messages = await paged(`/v1/chats/${encodeURIComponent(cloudId)}/messages`, 'messages', MESSAGES_PAGE, 'Failed to fetch messages');
      let parent: string | null = null;
      for (let i = 0; i < messages.length; i += 1) {
        const message = messages[i];
        if (!isPlainObject(message) || message.role !== 'user') continue;
        const userText = typeof message.content === 'string' ? message.content : '';
        const turn: { id: string } = await call('turn_create', { convId: created.id, parentTurnId: parent, userText });
        parent = turn.id;
        const next = messages[i + 1];
        if (isPlainObject(next) && next.role === 'assistant') {
          const answer = typeof next.content === 'string' ? next.content : '';
          await call('turn_update_payload', { id: turn.id, payload: exchangePayload(userText, [], answer, null) });
          i += 1;
        }
      }
      storage.setItem(IMPORT_LINKS_KEY, JSON.stringify({ ...links(), [cloudId]: created.id }));
      console.log('[ChatSync] Synced chat:', cloudId, '→', created.id);
      storage.setItem(SYNCED_CHAT_IDS_KEY, JSON.stringify([...new Set([...synced(), cloudId])]));
      added += 1;
    } catch (error) {
      console.warn('[ChatSync] Failed to sync chat:', cloudId, errorText(error));
      // A half-made copy goes, so the next import makes one whole copy, not a second one.
      if (created) await call('conv_delete', { id: created.id }).catch(() => undefined);
    }
  }
  remember();
  console.log(`[ChatSync] Sync complete. Added ${added} new chats. Total backend: ${chats.length}`);
  if (added > 0 || changedUser) dispatch('chat:created', { sessionId: 'sync' });
}
