// The steps between the chat controller and the conversation store: the
// session holder that creates a stored conversation only with its first
// message, the copy of its state into the controller, the store of finished
// answers, the load of a stored conversation and the steps of a prompt edit.

import { errorText, invoke } from '../../../bridge/native';
import { isEmptyAnswer, type AccumulatedAnswer } from '../answerBuilder';
import type { DocumentState } from '../documentState';
import type { AttachmentRecord, CanvasNode, ContextChunk } from '../types';
import { turnIdOf, type ChatAdapter, type ChatMessageRecord, type ChatSessionRecord } from '../persistence/chatAdapter';
import type { HistoryMessage, SessionState, SessionStatus } from './sessionState';

export interface HolderState {
  id: string;
  status: SessionStatus;
  title: string;
}

function pending(): HolderState {
  const id = crypto.randomUUID();
  return { id, status: 'pending', title: id };
}

export function describeFailure(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object') {
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

export class LazyChatCreator {
  #state: HolderState = pending();
  #listeners = new Set<(state: HolderState) => void>();
  readonly #adapter: ChatAdapter;

  constructor(adapter: ChatAdapter) {
    this.#adapter = adapter;
  }

  getState(): HolderState {
    return { ...this.#state };
  }

  subscribe(listener: (state: HolderState) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  async ensureSession(): Promise<string> {
    if (this.#state.status === 'active') return this.#state.id;
    if (this.#state.status === 'loading') {
      console.warn('[LazyChatCreator] ensureSession while loading:', this.#state.id);
      return this.#state.id;
    }
    try {
      const session = await this.#adapter.create();
      this.#set({ id: session.id, status: 'active', title: session.title });
      return session.id;
    } catch (error) {
      console.error('[LazyChatCreator] Failed to create session:', errorText(error));
      throw error;
    }
  }

  async createSessionWithMessage(
    role: 'user' | 'assistant',
    content: string,
    l3Content?: string | null,
    contextChunks?: ContextChunk[],
  ): Promise<{ sessionId: string; messageId: string; sequenceNum: number }> {
    try {
      if (this.#state.status === 'active') {
        const message = await this.#adapter.addMessage(this.#state.id, role, content, l3Content, contextChunks);
        return { sessionId: this.#state.id, messageId: message.id, sequenceNum: message.sequenceNum };
      }
      const { session, message } = await this.#adapter.createWithMessage(role, content, l3Content, contextChunks);
      this.#set({ id: session.id, status: 'active', title: session.title });
      return { sessionId: session.id, messageId: message.id, sequenceNum: message.sequenceNum };
    } catch (error) {
      console.error('[LazyChatCreator] Failed to store the message:', errorText(error));
      this.#set(pending());
      throw error;
    }
  }

  reset(): void {
    this.#set(pending());
  }

  isSessionActive(): boolean {
    return this.#state.status === 'active';
  }

  setLoading(id: string): void {
    this.#set({ id, status: 'loading', title: id });
  }

  setActiveSession(session: { id: string; title: string }): void {
    this.#set({ id: session.id, status: 'active', title: session.title });
  }

  #set(state: HolderState): void {
    this.#state = state;
    for (const listener of [...this.#listeners]) {
      try {
        listener({ ...state });
      } catch (error) {
        console.error('[LazyChatCreator] Listener error:', error);
      }
    }
  }
}

export class SessionSync {
  readonly #holder: LazyChatCreator;
  readonly #session: SessionState;

  constructor(holder: LazyChatCreator, session: SessionState) {
    this.#holder = holder;
    this.#session = session;
  }

  syncNow(): void {
    const state = this.#holder.getState();
    if (this.#session.sessionId !== state.id) this.#session.setSessionId(state.id);
    if (this.#session.sessionStatus !== state.status) this.#session.setSessionStatus(state.status);
  }

  start(): () => void {
    this.syncNow();
    return this.#holder.subscribe(() => this.syncNow());
  }

  async ensureSessionWithSync(): Promise<string> {
    const id = await this.#holder.ensureSession();
    this.syncNow();
    return id;
  }
}

export interface PersistResult {
  success: boolean;
  message?: ChatMessageRecord;
  sessionId?: string;
  error?: string;
}

export const NO_CONTENT = 'No content to persist';

export class StreamPersistenceHandler {
  readonly #holder: LazyChatCreator;
  readonly #adapter: ChatAdapter;
  readonly #debug: boolean;

  constructor(holder: LazyChatCreator, adapter: ChatAdapter, _sync: SessionSync, debug = false) {
    this.#holder = holder;
    this.#adapter = adapter;
    this.#debug = debug;
  }

  /** Stores a finished answer into its prompt's turn (the deepest turn when none is named). */
  async handleStreamComplete(answer: AccumulatedAnswer, turnId?: string): Promise<PersistResult> {
    if (isEmptyAnswer(answer)) return { success: false, error: NO_CONTENT };
    if (answer.l3Content) {
      try {
        JSON.parse(answer.l3Content);
      } catch {
        return { success: false, error: 'Invalid L3 content JSON' };
      }
    }
    const state = this.#holder.getState();
    if (state.status === 'pending') {
      console.error('[StreamPersistenceHandler] Session not created — user message persistence failed; the answer is dropped');
      return { success: false, error: 'Session not created — user message persistence failed' };
    }
    if (state.status === 'loading') return { success: false, error: 'Session is in loading state' };
    let message: ChatMessageRecord;
    try {
      message = await this.#adapter.addMessage(state.id, 'assistant', answer.rawContent, answer.l3Content, undefined, { turnId });
    } catch (error) {
      const text = describeFailure(error);
      console.error('[StreamPersistenceHandler] Failed to store the answer:', error instanceof Error ? error.name : typeof error, text);
      return { success: false, error: text };
    }
    try {
      await this.#adapter.updateSessionTimestamp(state.id);
    } catch (error) {
      if (this.#debug) console.log(`Warning: Failed to update session timestamp: ${describeFailure(error)}`);
    }
    return { success: true, message, sessionId: state.id };
  }

  handleStreamError(error: Error): void {
    if (!this.#debug) return;
    if (/aborted|Aborted/.test(error.message)) console.log('Stream aborted by user - no message will be persisted');
    else console.log(`Stream failed: ${error.message} - no message will be persisted`);
  }

  createStreamCompleteCallback(onPersisted?: (result: PersistResult) => void, turnId?: () => string | undefined) {
    return async (answer: AccumulatedAnswer) => {
      const result = await this.handleStreamComplete(answer, turnId?.());
      if (!result.success) console.warn(`Persistence failed: ${result.error}`);
      try {
        onPersisted?.(result);
      } catch (error) {
        console.error('[StreamPersistenceHandler] callback error:', error);
      }
    };
  }

  createStreamErrorCallback(onFailure?: (error: Error, info: { wasAborted: boolean; timestamp: number }) => void) {
    return (error: Error) => {
      this.handleStreamError(error);
      try {
        onFailure?.(error, { wasAborted: /aborted|Aborted/.test(error.message), timestamp: Date.now() });
      } catch (failure) {
        console.error('[StreamPersistenceHandler] callback error:', failure);
      }
    };
  }
}

export interface LoadResult {
  success: boolean;
  session?: ChatSessionRecord;
  messageCount: number;
  error?: string;
}

export class HistoryLoader {
  readonly #adapter: ChatAdapter;
  readonly #holder: LazyChatCreator;
  readonly #session: SessionState;
  readonly #call: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

  constructor(adapter: ChatAdapter, holder: LazyChatCreator, session: SessionState, call = invoke) {
    this.#adapter = adapter;
    this.#holder = holder;
    this.#session = session;
    this.#call = call;
  }

  async loadSession(id: string): Promise<LoadResult> {
    this.#holder.setLoading(id);
    if (this.#session.history.length > 0) this.#session.resetSession();
    this.#session.setSessionStatus('loading');
    this.#session.setSessionId(id);
    try {
      const record = await this.#adapter.get(id);
      if (!record) {
        this.#holder.reset();
        this.#session.setSessionStatus('pending');
        return { success: false, messageCount: 0, error: `Session not found: ${id}` };
      }
      // The attachments of every prompt in one read: a call per prompt would
      // cost a long conversation thousands of round trips into the program.
      const prompts = record.messages.filter((message) => message.role === 'user');
      if (prompts.length > 0) {
        try {
          const lists = await this.#call<AttachmentRecord[][]>('get_attachments_for_messages', {
            messageIds: prompts.map((message) => turnIdOf(message.id)?.turnId ?? message.id),
          });
          prompts.forEach((message, i) => {
            const list = Array.isArray(lists) ? lists[i] : undefined;
            if (Array.isArray(list) && list.length > 0) message.attachments = list;
          });
        } catch (error) {
          console.warn(`[HistoryLoader] Failed to fetch the attachments of conversation ${id}:`, errorText(error));
        }
      }
      // One change for the whole conversation: a message at a time would copy
      // the growing history (and tell every subscriber) once per message.
      this.#session.setHistory([
        ...this.#session.history,
        ...record.messages.map((message) => ({
          id: message.id,
          role: message.role,
          content: message.content,
          attachments: message.attachments,
          contextChunks: message.contextChunks,
        })),
      ]);
      this.#holder.setActiveSession(record);
      this.#session.setSessionStatus('active');
      this.#session.setSessionId(record.id);
      return { success: true, session: record, messageCount: record.messages.length };
    } catch (error) {
      this.#holder.reset();
      this.#session.setSessionStatus('pending');
      return { success: false, messageCount: 0, error: error instanceof Error ? error.message : 'Unknown error' };
    }
  }

  clearState(): void {
    this.#session.resetSession();
  }
}

export interface PrepareResult {
  success: boolean;
  deletedCount: number;
  error?: string;
}

/**
 * The steps of editing a sent prompt. Nothing is written before the new
 * answer exists: once it has arrived, the edited turn takes the new prompt and
 * answer by its own id, and only then are the later turns deleted.
 */
export class PromptUpdateHandler {
  readonly #adapter: ChatAdapter;
  readonly #session: SessionState;
  readonly #doc: DocumentState;

  constructor(adapter: ChatAdapter, session: SessionState, doc: DocumentState) {
    this.#adapter = adapter;
    this.#session = session;
    this.#doc = doc;
  }

  /** Checks that the edited message is stored; writes nothing. */
  async prepareUpdate(_conversationId: string, messageId: string): Promise<PrepareResult> {
    try {
      if (!turnIdOf(messageId)) throw new Error(`Invalid message ID format: ${messageId}`);
      return { success: true, deletedCount: 0 };
    } catch (error) {
      console.error('[PromptUpdateHandler] prepareUpdate failed:', error);
      return { success: false, deletedCount: 0, error: error instanceof Error ? error.message : 'Unknown error during prompt update' };
    }
  }

  /** Writes the edited prompt and its new answer, then drops the later turns. */
  async commitUpdate(conversationId: string, messageId: string, sequenceNum: number, prompt: string, answer: AccumulatedAnswer): Promise<PrepareResult> {
    try {
      await this.#adapter.replaceExchange(messageId, prompt, answer.rawContent, answer.l3Content);
      const deletedCount = await this.#adapter.deleteMessagesAfterSequence(conversationId, sequenceNum + 1);
      return { success: true, deletedCount };
    } catch (error) {
      console.error('[PromptUpdateHandler] commitUpdate failed:', error);
      return { success: false, deletedCount: 0, error: error instanceof Error ? error.message : 'Unknown error during prompt update' };
    }
  }

  /** Cuts the document after the edited prompt and the history after its message. */
  updateCanvasState(nodeId: string): boolean {
    const nodes = this.#doc.nodes;
    const position = nodes.findIndex((node) => node.id === nodeId);
    if (position < 0) {
      console.warn('[PromptUpdateHandler] Node not found:', nodeId);
      return false;
    }
    const kept = nodes.slice(0, position + 1);
    this.#doc.setNodes(kept);
    this.#session.setHistory(cutHistory(this.#session.history, kept[position], kept.filter((node) => node.type === 'user_prompt').length));
    return true;
  }

  restoreState(nodes: CanvasNode[], history: HistoryMessage[]): void {
    this.#doc.setNodes(nodes);
    this.#session.setHistory(history);
  }
}

/**
 * The history up to and including the edited prompt: found by its message id,
 * else as the h-th user message — so prompts that went unanswered do not
 * shift the cut.
 */
export function cutHistory(history: HistoryMessage[], edited: CanvasNode, userPrompts: number): HistoryMessage[] {
  const messageId = edited.props._messageId;
  const byId = typeof messageId === 'string' ? history.findIndex((message) => message.id === messageId) : -1;
  if (byId >= 0) return history.slice(0, byId + 1);
  let seen = 0;
  for (let i = 0; i < history.length; i += 1) {
    if (history[i].role === 'user') seen += 1;
    if (seen === userPrompts) return history.slice(0, i + 1);
  }
  return [...history];
}
