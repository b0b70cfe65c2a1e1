// Conversations as the chat canvas sees them — conversations and messages —
// over the desktop program's conversation commands (turns and payloads), or
// over the web view's local storage in a plain browser. A stored turn is one
// user message plus, once its answer is stored, one assistant message.

import { errorText, invoke, isDesktop } from '../../../bridge/native';
import type { AttachmentRecord, ContextChunk } from '../types';
import { plainText } from '../../../lib/plainText';
import { guardedStorage, readJson, type KeyValueStorage } from '../../../lib/storage';

export const WORKSPACE_ID = '00000000-0000-0000-0000-000000000001';
export const OWNER_ID = '00000000-0000-0000-0000-000000000001';
const PAGE_SIZE = 100;

export interface ChatSessionSummary {
  id: string;
  title: string;
  messageCount: number;
  lastMessagePreview: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface ChatMessageRecord {
  id: string;
  role: 'user' | 'assistant';
  content: string;
  l3Content?: string | null;
  timestamp: number;
  sequenceNum: number;
  attachments?: AttachmentRecord[];
  contextChunks?: ContextChunk[];
  isImportant?: boolean;
}

export interface ChatSessionRecord {
  id: string;
  title: string;
  messages: ChatMessageRecord[];
  createdAt: number;
  updatedAt: number;
}

export interface AddMessageOptions {
  /** The turn an answer belongs to (its prompt's turn); without it the deepest turn. */
  turnId?: string;
}

export interface ChatAdapter {
  list(): Promise<ChatSessionSummary[]>;
  get(id: string): Promise<ChatSessionRecord | null>;
  create(): Promise<ChatSessionRecord>;
  addMessage(
    id: string,
    role: 'user' | 'assistant',
    content: string,
    l3Content?: string | null,
    contextChunks?: ContextChunk[],
    options?: AddMessageOptions,
  ): Promise<ChatMessageRecord>;
  createWithMessage(
    role: 'user' | 'assistant',
    content: string,
    l3Content?: string | null,
    contextChunks?: ContextChunk[],
  ): Promise<{ session: ChatSessionRecord; message: ChatMessageRecord }>;
  delete(id: string): Promise<void>;
  updateSessionTimestamp(id: string): Promise<void>;
  deleteMessagesAfterSequence(id: string, sequenceNum: number): Promise<number>;
  updateMessageContent(messageId: string, content: string, l3Content?: string | null): Promise<void>;
  /** Writes an edited prompt and its new answer into the prompt's own turn. */
  replaceExchange(messageId: string, prompt: string, answer: string, l3Content: string | null): Promise<void>;
  getMessage(messageId: string): Promise<ChatMessageRecord | null>;
  updateTitle(id: string, title: string): Promise<void>;
  setImportant(turnId: string, important: boolean): Promise<void>;
}

// --- Records of the desktop program -----------------------------------------

export interface TurnRecord {
  id: string;
  parentId: string | null;
  depth: number;
  userText: string | null;
  assistantText: string | null;
  l3Content: string | null;
  attachments?: { id: string; filename: string; mimeType: string; sizeBytes: number | null }[];
  contextChunks?: {
    chunkId: string;
    title: string | null;
    source: string | null;
    appName: string | null;
    chunkType: string | null;
    relevanceScore: number | null;
  }[];
  isImportant?: boolean;
  createdAt: string;
}

interface ConversationRecord {
  id: string;
  title: string | null;
  createdAt: string;
  updatedAt: string;
}

interface ConversationSummaryRecord extends ConversationRecord {
  turnCount: number;
  lastTurnPreview: string | null;
}

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export function fileTypeOf(mimeType: string): string {
  if (mimeType.startsWith('image/')) return 'image';
  if (mimeType === 'application/pdf') return 'pdf';
  if (mimeType.startsWith('text/')) return 'text';
  // Spreadsheets and presentations first: their Office types contain "document" too.
  if (/excel|spreadsheet/.test(mimeType)) return 'excel';
  if (/powerpoint|presentation/.test(mimeType)) return 'powerpoint';
  if (/word|document/.test(mimeType)) return 'word';
  if (/javascript|typescript|json|xml|html|css/.test(mimeType)) return 'code';
  return 'unknown';
}

type ChunkRef = Record<string, string | number>;

/** A context chunk as a turn payload keeps it. */
export function chunkRef(chunk: ContextChunk): ChunkRef {
  const ref: ChunkRef = { chunk_id: UUID.test(chunk.id) ? chunk.id : crypto.randomUUID() };
  if (chunk.title != null) ref.title = chunk.title;
  if (chunk.source != null) ref.source = chunk.source;
  if (chunk.appName != null) ref.app_name = chunk.appName;
  if (chunk.type != null) ref.chunk_type = chunk.type;
  if (chunk.relevance != null) ref.relevance_score = chunk.relevance;
  return ref;
}

function storedChunkRefs(turn: TurnRecord): ChunkRef[] {
  return (turn.contextChunks ?? []).map((chunk) => {
    const ref: ChunkRef = { chunk_id: chunk.chunkId };
    if (chunk.title != null) ref.title = chunk.title;
    if (chunk.source != null) ref.source = chunk.source;
    if (chunk.appName != null) ref.app_name = chunk.appName;
    if (chunk.chunkType != null) ref.chunk_type = chunk.chunkType;
    if (chunk.relevanceScore != null) ref.relevance_score = chunk.relevanceScore;
    return ref;
  });
}

function parsedDocument(text: string | null | undefined): unknown {
  if (text == null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

/** The payload of a turn that holds only its prompt. */
export function userPayload(text: string, chunks: ChunkRef[]): string {
  return JSON.stringify({
    type: 'turn',
    data: { user: { text, attachments: [], context_chunks: chunks, rulesets: [], images: [] }, tool_operations: [] },
  });
}

/** The payload of a turn with its prompt and its answer. */
export function exchangePayload(text: string, chunks: ChunkRef[], answer: string, document: unknown): string {
  return JSON.stringify({
    type: 'turn',
    data: {
      user: { text, attachments: [], context_chunks: chunks, rulesets: [], images: [] },
      assistant: { text: answer, l3_content: document ?? null, attachments: [], resource_links: [] },
      tool_operations: [],
    },
  });
}

function hasNodes(document: string | null): boolean {
  const value = parsedDocument(document);
  const nodes = Array.isArray(value) ? value : value && typeof value === 'object' ? (value as { nodes?: unknown }).nodes : undefined;
  return Array.isArray(nodes) && nodes.length > 0;
}

export function turnMessages(turn: TurnRecord): ChatMessageRecord[] {
  const timestamp = Date.parse(turn.createdAt) || 0;
  const messages: ChatMessageRecord[] = [];
  if (turn.userText) {
    const user: ChatMessageRecord = { id: `${turn.id}-user`, role: 'user', content: turn.userText, timestamp, sequenceNum: turn.depth * 2 };
    if (turn.attachments?.length) {
      user.attachments = turn.attachments.map((a) => ({
        id: a.id,
        originalFilename: a.filename,
        mimeType: a.mimeType,
        sizeBytes: a.sizeBytes ?? 0,
        fileType: fileTypeOf(a.mimeType),
      }));
    }
    if (turn.contextChunks?.length) {
      user.contextChunks = turn.contextChunks.map((c) => ({
        id: c.chunkId,
        type: c.chunkType ?? 'memory',
        title: c.title ?? '',
        content: '',
        source: c.source ?? undefined,
        appName: c.appName ?? undefined,
        relevance: c.relevanceScore ?? undefined,
      }));
    }
    if (turn.isImportant) user.isImportant = true;
    messages.push(user);
  }
  // An answer made only of components has no text but is an answer all the same.
  if (turn.assistantText || hasNodes(turn.l3Content)) {
    messages.push({
      id: `${turn.id}-assistant`,
      role: 'assistant',
      content: turn.assistantText ?? '',
      l3Content: turn.l3Content,
      timestamp,
      sequenceNum: turn.depth * 2 + 1,
    });
  }
  return messages;
}

/** The turn id of a message id "{turnId}-user" or "{turnId}-assistant", or null. */
export function turnIdOf(messageId: string): { turnId: string; role: 'user' | 'assistant' } | null {
  if (messageId.endsWith('-user')) return { turnId: messageId.slice(0, -5), role: 'user' };
  if (messageId.endsWith('-assistant')) return { turnId: messageId.slice(0, -10), role: 'assistant' };
  return null;
}

function deepest(turns: TurnRecord[]): TurnRecord | undefined {
  let best: TurnRecord | undefined;
  for (const turn of turns) if (!best || turn.depth > best.depth) best = turn;
  return best;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function shellChatAdapter(call: Invoke = invoke): ChatAdapter {
  const logged = async <T>(name: string, run: () => Promise<T>): Promise<T> => {
    try {
      const result = await run();
      console.log(`[ShellChat] ${name} done`);
      return result;
    } catch (error) {
      console.error(`[ShellChat] ${name} failed:`, errorText(error));
      throw error;
    }
  };
  const turns = (convId: string) => call<TurnRecord[]>('turn_get_for_conversation', { convId });
  const updatePayload = (id: string, payload: string) => call<TurnRecord>('turn_update_payload', { id, payload });
  const toRecord = (conversation: ConversationRecord, messages: ChatMessageRecord[]): ChatSessionRecord => ({
    id: conversation.id,
    title: conversation.title || conversation.id,
    messages,
    createdAt: Date.parse(conversation.createdAt) || 0,
    updatedAt: Date.parse(conversation.updatedAt) || 0,
  });
  const firstUserMessage = async (turn: TurnRecord, chunks?: ContextChunk[]) => {
    let stored = turn;
    if (chunks?.length) stored = await updatePayload(turn.id, userPayload(turn.userText ?? '', chunks.map(chunkRef)));
    const message = turnMessages(stored).find((m) => m.role === 'user');
    if (!message) throw new Error('Failed to create user message from turn');
    return message;
  };
  const writeAnswer = async (turn: TurnRecord, answer: string, l3Content: string | null | undefined) => {
    // The prompt's stored text and context chunks stay as they are.
    const updated = await updatePayload(turn.id, exchangePayload(turn.userText ?? '', storedChunkRefs(turn), answer, parsedDocument(l3Content)));
    const message = turnMessages(updated).find((m) => m.role === 'assistant');
    if (!message) throw new Error('Failed to create assistant message from turn');
    return message;
  };
  const createConversation = async () => {
    const created = await call<ConversationRecord>('conv_create', { workspaceId: WORKSPACE_ID, ownerId: OWNER_ID, title: null });
    const titled = await call<ConversationRecord>('conv_update_title', { id: created.id, title: created.id });
    return toRecord({ ...created, ...titled, title: created.id }, []);
  };

  const adapter: ChatAdapter = {
    list: () =>
      logged('list', async () => {
        const all: ConversationSummaryRecord[] = [];
        for (let offset = 0; ; offset += PAGE_SIZE) {
          const page = await call<ConversationSummaryRecord[]>('conv_list', { workspaceId: WORKSPACE_ID, limit: PAGE_SIZE, offset });
          all.push(...page);
          if (page.length < PAGE_SIZE) break;
        }
        return all.map((s) => {
          // The last turn's text is an answer's Markdown: the list shows it as plain text.
          const preview = s.lastTurnPreview ? plainText(s.lastTurnPreview) : null;
          return {
            id: s.id,
            title: s.title && !UUID.test(s.title) ? s.title : preview ? Array.from(preview).slice(0, 60).join('') : s.id,
            messageCount: s.turnCount * 2,
            lastMessagePreview: preview,
            createdAt: Date.parse(s.createdAt) || 0,
            updatedAt: Date.parse(s.updatedAt) || 0,
          };
        });
      }),
    get: (id) =>
      logged('get', async () => {
        const conversation = await call<ConversationRecord | null>('conv_get', { id });
        if (!conversation) {
          console.log('[ShellChat] Conversation not found');
          return null;
        }
        const sorted = [...(await turns(id))].sort((a, b) => a.depth - b.depth);
        return toRecord(conversation, sorted.flatMap(turnMessages));
      }),
    create: () => logged('create', createConversation),
    addMessage: (id, role, content, l3Content, chunks, options) =>
      logged(`addMessage ${role}`, async () => {
        if (role === 'user') {
          const parent = deepest(await turns(id));
          const turn = await call<TurnRecord>('turn_create', { convId: id, parentTurnId: parent?.id ?? null, userText: content });
          return firstUserMessage(turn, chunks);
        }
        const target = options?.turnId ? await call<TurnRecord | null>('turn_get', { id: options.turnId }) : deepest(await turns(id));
        if (!target) throw new Error(options?.turnId ? `Turn not found: ${options.turnId}` : 'No turn found to add assistant message to');
        return writeAnswer(target, content, l3Content);
      }),
    createWithMessage: (_role, content, _l3, chunks) =>
      logged('createWithMessage', async () => {
        let session = await createConversation();
        const turn = await call<TurnRecord>('turn_create', { convId: session.id, parentTurnId: null, userText: content });
        // The conversation is named once, by its first prompt, and that name
        // is stored: the history lists the stored title, and the open
        // conversation carries the same one.
        const title = Array.from(plainText(content)).slice(0, 60).join('');
        if (title.trim() !== '') {
          await call('conv_update_title', { id: session.id, title });
          session = { ...session, title };
        }
        return { session, message: await firstUserMessage(turn, chunks) };
      }),
    delete: (id) => logged('delete', async () => void (await call('conv_delete', { id }))),
    updateSessionTimestamp: (id) =>
      logged('updateSessionTimestamp', async () => {
        const conversation = await call<ConversationRecord | null>('conv_get', { id });
        if (!conversation) return void console.log('[ShellChat] Conversation not found for timestamp update:', id);
        await call('conv_update_title', { id, title: conversation.title });
      }),
    deleteMessagesAfterSequence: (id, sequenceNum) =>
      logged('deleteMessagesAfterSequence', async () => {
        const keep = Math.floor(sequenceNum / 2);
        let removed = 0;
        for (const turn of await turns(id)) {
          if (turn.depth <= keep) continue;
          await call('turn_delete', { id: turn.id });
          removed += (turn.userText ? 1 : 0) + (turn.assistantText ? 1 : 0);
        }
        return removed;
      }),
    updateMessageContent: (messageId, content, l3Content) =>
      logged('updateMessageContent', async () => {
        const parsed = turnIdOf(messageId);
        if (!parsed) throw new Error(`Invalid message ID format: ${messageId}. Expected {turnId}-user or {turnId}-assistant`);
        const turn = await call<TurnRecord | null>('turn_get', { id: parsed.turnId });
        if (!turn) throw new Error(`Turn not found: ${parsed.turnId}`);
        const user = parsed.role === 'user' ? content : (turn.userText ?? '');
        const answer = parsed.role === 'assistant' ? content : (turn.assistantText ?? '');
        const document = parsed.role === 'assistant' && l3Content != null ? parsedDocument(l3Content) : parsedDocument(turn.l3Content);
        await updatePayload(turn.id, exchangePayload(user, storedChunkRefs(turn), answer, document));
      }),
    replaceExchange: (messageId, prompt, answer, l3Content) =>
      logged('replaceExchange', async () => {
        const parsed = turnIdOf(messageId);
        if (!parsed) throw new Error(`Invalid message ID format: ${messageId}. Expected {turnId}-user or {turnId}-assistant`);
        const turn = await call<TurnRecord | null>('turn_get', { id: parsed.turnId });
        if (!turn) throw new Error(`Turn not found: ${parsed.turnId}`);
        await updatePayload(turn.id, exchangePayload(prompt, storedChunkRefs(turn), answer, parsedDocument(l3Content)));
      }),
    getMessage: (messageId) =>
      logged('getMessage', async () => {
        const parsed = turnIdOf(messageId);
        if (!parsed) {
          console.warn('[ShellChat] Invalid message id:', messageId);
          return null;
        }
        const turn = await call<TurnRecord | null>('turn_get', { id: parsed.turnId });
        return turn ? (turnMessages(turn).find((m) => m.role === parsed.role) ?? null) : null;
      }),
    updateTitle: (id, title) => logged('updateTitle', async () => void (await call('conv_update_title', { id, title }))),
    setImportant: (turnId, important) => logged('setImportant', async () => void (await call('turn_set_important', { id: turnId, important }))),
  };
  return adapter;
}

// --- Local storage of a plain browser ----------------------------------------

const CHAT_INDEX = 'canvas:chat:index';
const chatKey = (id: string) => `canvas:chat:${id}`;

export function browserChatAdapter(storage: KeyValueStorage = guardedStorage(), now: () => number = Date.now): ChatAdapter {
  const index = (): string[] => {
    const value = readJson(storage, CHAT_INDEX);
    return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
  };
  const read = (id: string): ChatSessionRecord | null => {
    const value = readJson(storage, chatKey(id));
    return value && typeof value === 'object' && Array.isArray((value as ChatSessionRecord).messages) ? (value as ChatSessionRecord) : null;
  };
  const save = (record: ChatSessionRecord) => {
    storage.setItem(chatKey(record.id), JSON.stringify(record));
    const ids = index();
    if (!ids.includes(record.id)) storage.setItem(CHAT_INDEX, JSON.stringify([record.id, ...ids]));
  };
  const mustRead = (id: string) => {
    const record = read(id);
    if (!record) throw new Error(`Session not found: ${id}`);
    return record;
  };
  const holderOf = (messageId: string) => {
    for (const id of index()) {
      const record = read(id);
      const message = record?.messages.find((m) => m.id === messageId);
      if (record && message) return { record, message };
    }
    return null;
  };
  const append = (record: ChatSessionRecord, role: 'user' | 'assistant', content: string, l3Content?: string | null) => {
    const sequenceNum = record.messages.length === 0 ? 1 : Math.max(...record.messages.map((m) => m.sequenceNum ?? 0)) + 1;
    const message: ChatMessageRecord = { id: crypto.randomUUID(), role, content, timestamp: now(), sequenceNum };
    if (l3Content != null) message.l3Content = l3Content;
    record.messages.push(message);
    record.updatedAt = now();
    return message;
  };
  const fresh = (): ChatSessionRecord => {
    const id = crypto.randomUUID();
    return { id, title: id, messages: [], createdAt: now(), updatedAt: now() };
  };
  const adapter: ChatAdapter = {
    async list() {
      return index()
        .map(read)
        .filter((record): record is ChatSessionRecord => record !== null)
        .map((record) => {
          const last = record.messages[record.messages.length - 1];
          return {
            id: record.id,
            title: record.title,
            messageCount: record.messages.length,
            lastMessagePreview: last ? Array.from(plainText(last.content)).slice(0, 100).join('') : null,
            createdAt: record.createdAt,
            updatedAt: record.updatedAt,
          };
        })
        .sort((a, b) => b.updatedAt - a.updatedAt);
    },
    async get(id) {
      const record = read(id);
      if (!record) return null;
      const ids = record.messages.map((m) => m.id);
      if (new Set(ids).size !== ids.length) console.warn('[BrowserChat] Duplicate messages detected in session:', id);
      return { ...record, messages: [...record.messages].sort((a, b) => (a.sequenceNum ?? 0) - (b.sequenceNum ?? 0)) };
    },
    async create() {
      const record = fresh();
      save(record);
      return record;
    },
    async addMessage(id, role, content, l3Content) {
      const record = mustRead(id);
      const message = append(record, role, content, l3Content);
      save(record);
      return message;
    },
    async createWithMessage(role, content, l3Content) {
      const record = fresh();
      const message = append(record, role, content, l3Content);
      save(record);
      return { session: { ...record, messages: [] }, message };
    },
    async delete(id) {
      storage.removeItem(chatKey(id));
      storage.setItem(CHAT_INDEX, JSON.stringify(index().filter((other) => other !== id)));
    },
    async updateSessionTimestamp(id) {
      const record = mustRead(id);
      record.updatedAt = now();
      save(record);
    },
    async deleteMessagesAfterSequence(id, sequenceNum) {
      const record = mustRead(id);
      const before = record.messages.length;
      record.messages = record.messages.filter((m) => (m.sequenceNum ?? 0) <= sequenceNum);
      save(record);
      return before - record.messages.length;
    },
    async updateMessageContent(messageId, content, l3Content) {
      const found = holderOf(messageId);
      if (!found) throw new Error(`Message not found: ${messageId}`);
      found.message.content = content;
      if (l3Content != null) found.message.l3Content = l3Content;
      found.record.updatedAt = now();
      save(found.record);
    },
    async replaceExchange(messageId, prompt, answer, l3Content) {
      const found = holderOf(messageId);
      if (!found) throw new Error(`Message not found: ${messageId}`);
      const { record, message } = found;
      message.content = prompt;
      record.messages = record.messages.filter((m) => (m.sequenceNum ?? 0) <= message.sequenceNum);
      append(record, 'assistant', answer, l3Content);
      save(record);
    },
    async getMessage(messageId) {
      return holderOf(messageId)?.message ?? null;
    },
    async updateTitle(id, title) {
      const record = mustRead(id);
      record.title = title;
      record.updatedAt = now();
      save(record);
    },
    async setImportant() {},
  };
  return adapter;
}

let chosen: ChatAdapter | undefined;

export function getChatAdapter(): ChatAdapter {
  if (!chosen) {
    const desktop = isDesktop();
    console.log(`[Persistence] Conversations stored ${desktop ? 'by the desktop program' : 'in local storage'}`);
    chosen = desktop ? shellChatAdapter() : browserChatAdapter();
  }
  return chosen;
}

export function resetChatAdapter(): void {
  chosen = undefined;
}
