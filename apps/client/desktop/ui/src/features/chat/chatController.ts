// The chat controller: every chat action of the canvas — submit, stop, new
// chat, load and prompt edit — driven step by step through the desktop
// program's commands. It owns the canvas's state containers; the React
// provider only mirrors them.

import { errorText, invoke as nativeInvoke, isDesktop as nativeIsDesktop } from '../../bridge/native';
import { DEFAULT_PREFERENCES, type Preferences, getPreferencesAdapter, type PreferencesAdapter } from '../settings';
import { getChatAdapter, turnIdOf, type ChatAdapter } from './persistence/chatAdapter';
import { ContextReviewState, externalContext, getContextModeStore, type ReviewState } from './session/contextReview';
import { promptUrls, useDraftAttachments, useMcpMode, useWebContext } from './session/chatSwitches';
import { createOrchestrator, type Orchestrator, type QuorvelRequest, type StreamCallbacks, type StreamRunResult } from './session/orchestrator';
import { HistoryLoader, LazyChatCreator, NO_CONTENT, PromptUpdateHandler, SessionSync, StreamPersistenceHandler } from './session/sessionHelpers';
import { SessionState, UiState, type HistoryMessage } from './session/sessionState';
import { useModelStore } from '../models';
import { AnswerBuilder, friendlyMessage, isEmptyAnswer, nodesFromMessages, type AccumulatedAnswer } from './answerBuilder';
import { DocumentState } from './documentState';
import type { DocumentStorage } from './documentStorage';
import type { AttachmentRecord, CanvasNode, ContextChunk } from './types';

export interface SubmitResult {
  ok: boolean;
  content: string;
  paragraphs: number;
  operations: number;
  errors: string[];
  ms: number;
  contextReview?: boolean;
}

export interface PageCallbacks {
  onSubmit?(prompt: string): void;
  onThought?(text: string): void;
  onL1Chunk?(text: string, length: number): void;
  onError?(message: string, context: string): void;
  onComplete?(result: SubmitResult): void;
  onClear?(): void;
}

export const QUALITY: Record<string, number> = { low: 0.12, medium: 0.24, high: 0.4 };

const empty = (extra: Partial<SubmitResult> = {}): SubmitResult => ({ ok: false, content: '', paragraphs: 0, operations: 0, errors: [], ms: 0, ...extra });

interface BuildContextResult {
  sessionId?: string;
  chunks?: ContextChunk[];
  proposals?: ContextChunk[];
  history?: { role: string; content: string }[];
  totalTokens?: number;
  truncatedPrompt?: string;
}

export interface ControllerDeps {
  adapter?: ChatAdapter;
  storage?: DocumentStorage;
  preferences?: PreferencesAdapter;
  orchestrator?: Orchestrator;
  call?: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  isDesktop?: () => boolean;
  contextEnabled?: () => boolean;
  model?: () => { provider: string; model: string };
  dispatch?: (name: string, detail: unknown) => void;
}

const reviewItem = (chunk: ContextChunk): ContextChunk => ({
  id: chunk.id,
  type: chunk.type,
  title: chunk.title,
  content: chunk.content,
  source: chunk.source,
  appName: chunk.appName,
  relevance: chunk.relevance,
});

export class ChatController {
  readonly doc: DocumentState;
  readonly session = new SessionState();
  readonly ui = new UiState();
  readonly review = new ContextReviewState();
  readonly holder: LazyChatCreator;
  isUpdating = false;
  #updatingListeners = new Set<() => void>();
  #generation = 0;
  #runs = 0;
  #activeRun = 0;
  readonly #adapter: ChatAdapter;
  readonly #sync: SessionSync;
  readonly #persistence: StreamPersistenceHandler;
  readonly #loader: HistoryLoader;
  readonly #updater: PromptUpdateHandler;
  readonly #orchestrator: Orchestrator;
  readonly #prefs: PreferencesAdapter;
  readonly #call: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  readonly #isDesktop: () => boolean;
  readonly #contextEnabled: () => boolean;
  readonly #model: () => { provider: string; model: string };
  readonly #dispatch: (name: string, detail: unknown) => void;
  page: PageCallbacks = {};
  #stopSync: () => void;

  constructor(quorvelUrl: string, timeoutMs = 120_000, deps: ControllerDeps = {}) {
    this.#adapter = deps.adapter ?? getChatAdapter();
    this.doc = new DocumentState(deps.storage);
    this.holder = new LazyChatCreator(this.#adapter);
    this.#sync = new SessionSync(this.holder, this.session);
    this.#persistence = new StreamPersistenceHandler(this.holder, this.#adapter, this.#sync);
    this.#call = deps.call ?? nativeInvoke;
    this.#loader = new HistoryLoader(this.#adapter, this.holder, this.session, this.#call);
    this.#updater = new PromptUpdateHandler(this.#adapter, this.session, this.doc);
    this.#orchestrator = deps.orchestrator ?? createOrchestrator(quorvelUrl, timeoutMs);
    this.#prefs = deps.preferences ?? getPreferencesAdapter();
    this.#isDesktop = deps.isDesktop ?? nativeIsDesktop;
    this.#contextEnabled = deps.contextEnabled ?? (() => getContextModeStore().getState().enabled);
    this.#model = deps.model ?? (() => ({ provider: useModelStore.getState().getProviderName(), model: useModelStore.getState().getModelId() }));
    this.#dispatch = deps.dispatch ?? ((name, detail) => typeof window !== 'undefined' && window.dispatchEvent(new CustomEvent(name, { detail })));
    this.#stopSync = this.#sync.start();
    this.doc.clear();
  }

  dispose(): void {
    this.#stopSync();
    this.#orchestrator.dispose();
  }

  onUpdating(listener: () => void): () => void {
    this.#updatingListeners.add(listener);
    return () => this.#updatingListeners.delete(listener);
  }

  #setUpdating(value: boolean) {
    this.isUpdating = value;
    for (const listener of [...this.#updatingListeners]) listener();
  }

  /** Preferences as they stand now, so a changed setting applies to the next prompt. */
  async #preferences(): Promise<Preferences> {
    try {
      return { ...DEFAULT_PREFERENCES, ...(await this.#prefs.load()) } as Preferences;
    } catch {
      return DEFAULT_PREFERENCES;
    }
  }

  #callbacksFor(builder: AnswerBuilder, generation: number | null): StreamCallbacks {
    const live = () => generation === null || generation === this.#generation;
    return {
      onThought: (step) => {
        if (!live()) return;
        builder.onThought(step);
        this.page.onThought?.(step.text);
      },
      onContent: (text, length) => {
        if (!live()) return;
        builder.onContent(text);
        this.page.onL1Chunk?.(text, length);
      },
      onSectionStart: (index) => live() && builder.onSectionStart(index),
      onContentStart: (index, type, props) => live() && builder.onContentStart(index, type, props),
      onContentChunk: (index, chunk) => live() && builder.onContentChunk(index, chunk),
      onSectionComplete: (index, components) => live() && builder.onSectionComplete(index, components),
      onError: (message, context) => {
        if (!live()) return;
        this.page.onError?.(friendlyMessage(message), context);
      },
    };
  }

  #requestBase(prompt: string, history: unknown[], attachmentIds: string[] | undefined, external?: string): QuorvelRequest {
    const { provider, model } = this.#model();
    const request: QuorvelRequest = {
      prompt,
      sessionId: this.session.sessionId,
      context: { snapshot: this.doc.generateSnapshot(), history, ...(external !== undefined ? { external } : {}) },
      provider,
      model,
    };
    if (attachmentIds?.length) request.attachmentIds = attachmentIds;
    const web = useWebContext.getState().getWebContext(promptUrls(prompt));
    if (web) request.webContext = web;
    if (useMcpMode.getState().enabled) request.mcp = true;
    return request;
  }

  submit(promptIn: string, skipReview = false, external?: string, approvedChunks?: ContextChunk[], reviewHistory?: { role: string; content: string }[]): Promise<SubmitResult> {
    return this.#submit(promptIn, skipReview, external, approvedChunks, reviewHistory);
  }

  /**
   * Puts a sent prompt on the canvas at once, before it is stored, so the
   * user sees it (and the progress below it) while the steps before the
   * answer run. Storing it adds its message id; a prompt that is not stored
   * is taken off again.
   */
  #showPrompt(prompt: string, drafts: AttachmentRecord[], approvedChunks?: ContextChunk[]): string {
    const now = Date.now();
    const props: Record<string, unknown> = { content: prompt, timestamp: now, spacing: 'md' };
    if (drafts.length > 0) props.attachments = drafts;
    if (approvedChunks?.length) props.contextChunks = approvedChunks;
    const id = crypto.randomUUID();
    this.doc.append({ id, type: 'user_prompt', props, createdAt: now, updatedAt: now });
    return id;
  }

  #takeBackPrompt(nodeId: string | undefined): void {
    if (nodeId !== undefined) this.doc.replaceNode(nodeId, []);
    this.ui.setPreparing(false);
  }

  async #submit(
    promptIn: string,
    skipReview: boolean,
    external: string | undefined,
    approvedChunks: ContextChunk[] | undefined,
    reviewHistory: { role: string; content: string }[] | undefined,
    shownNodeId?: string,
  ): Promise<SubmitResult> {
    const generation = this.#generation;
    if (!this.ui.getState().isOnline) {
      this.#takeBackPrompt(shownNodeId);
      return empty({ errors: ['Offline'] });
    }
    this.ui.setPreparing(true);
    let prompt = promptIn;
    const drafts: AttachmentRecord[] = [...useDraftAttachments.getState().draftAttachments];
    const ids: string[] = [];
    for (const message of this.session.history) {
      if (message.role === 'user') for (const attachment of message.attachments ?? []) ids.push(attachment.id);
    }
    for (const draft of drafts) ids.push(draft.id);
    const attachmentIds = ids.length > 0 ? [...new Set(ids)] : undefined;

    let requestHistory: { role: string; content: string }[] = reviewHistory ?? [];
    const prefs = await this.#preferences();
    if (!skipReview && prefs.contextAutoRetrieval !== false && this.#isDesktop()) {
      try {
        const result = await this.#call<BuildContextResult>('build_context', {
          conversationId: this.holder.getState().id,
          turnId: crypto.randomUUID(),
          userMessage: prompt,
          contextEnabled: this.#contextEnabled(),
          maxChunks: prefs.contextMaxChunks || 8,
          contextQuality: QUALITY[prefs.contextQuality] ?? QUALITY.low,
          ...(drafts.length > 0 ? { attachmentIds: drafts.map((d) => d.id) } : {}),
        });
        if (typeof result.truncatedPrompt === 'string') prompt = result.truncatedPrompt;
        const items = [...(result.chunks ?? []), ...(result.proposals ?? [])].map(reviewItem);
        if (items.length > 0) {
          this.ui.setPreparing(false);
          this.review.setReview(result.sessionId ?? null, items, prompt, result.history ?? []);
          return empty({ ok: true, contextReview: true });
        }
        requestHistory = result.history?.length ? result.history : [];
      } catch (error) {
        console.warn('[QuorvelProvider] DCM call failed, proceeding without context:', errorText(error));
        requestHistory = [];
      }
    }

    const nodeId = shownNodeId ?? this.#showPrompt(prompt, drafts, approvedChunks);
    const isNewChat = !this.holder.isSessionActive();
    let messageId: string;
    let sequenceNum: number;
    try {
      if (isNewChat) {
        const created = await this.holder.createSessionWithMessage('user', prompt, null, approvedChunks);
        this.#sync.syncNow();
        messageId = created.messageId;
        sequenceNum = created.sequenceNum;
        this.#dispatch('chat:created', { sessionId: created.sessionId });
      } else {
        const id = await this.#sync.ensureSessionWithSync();
        const message = await this.#adapter.addMessage(id, 'user', prompt, null, approvedChunks);
        messageId = message.id;
        sequenceNum = message.sequenceNum;
        this.#dispatch('chat:updated', { sessionId: id });
      }
    } catch (error) {
      console.error('[QuorvelProvider] Failed to persist user message — aborting submit to prevent split-chat:', error);
      this.ui.setStreaming(false);
      this.#takeBackPrompt(nodeId);
      return empty({ errors: [`Failed to save message: ${errorText(error)}`] });
    }
    const turnId = turnIdOf(messageId)?.turnId ?? messageId;

    if (drafts.length > 0) {
      await Promise.all(
        drafts.map((draft) =>
          this.#call('link_attachment_to_message', { attachmentId: draft.id, messageId: turnId }).catch((error) =>
            console.warn('[QuorvelProvider] Failed to link attachment:', draft.id, errorText(error)),
          ),
        ),
      );
      useDraftAttachments.getState().clearDraftAttachments();
    }

    const stored: Record<string, unknown> = { _messageId: messageId, _sequenceNum: sequenceNum };
    if (drafts.length > 0) stored.attachments = drafts;
    // The prompt node went away with a new chat or a load meanwhile: it stays away.
    this.doc.updateNodeProps(nodeId, stored);
    this.ui.clearThinkingSteps();
    this.ui.setStreaming(true);
    this.ui.setPreparing(false);
    const run = ++this.#runs;
    this.#activeRun = run;

    const holderNow = this.holder.getState();
    const S = holderNow.id;
    const T = holderNow.status;
    const entry: HistoryMessage = { id: messageId, role: 'user', content: prompt };
    if (drafts.length > 0) entry.attachments = drafts;
    if (approvedChunks?.length) entry.contextChunks = approvedChunks;
    this.session.addMessage(entry);

    const builder = new AnswerBuilder(this.doc, this.ui);
    this.page.onSubmit?.(prompt);

    const request = this.#requestBase(
      prompt,
      requestHistory.map(({ role, content }) => ({ role, content })),
      attachmentIds,
      external,
    );
    request.isNewChat = isNewChat;

    const callbacks: StreamCallbacks = {
      ...this.#callbacksFor(builder, generation),
      onStreamComplete: async (answer) => {
        if (generation !== this.#generation) {
          if (S && T === 'active') await this.#storeInBackground(S, turnId, answer);
          return;
        }
        const result = await this.#persistence.handleStreamComplete(answer, turnId);
        if (result.success) this.#dispatch('chat:updated', { sessionId: this.holder.getState().id });
        else if (result.error === NO_CONTENT) console.log('[QuorvelProvider] No content to persist (server returned empty response)');
        else console.error('[QuorvelProvider] Failed to persist assistant message:', result.error);
      },
      onStreamError: this.#persistence.createStreamErrorCallback(),
      onTitleGenerated: (title) => void this.#storeTitle(S, T, title),
    };
    const result = await this.#orchestrator.stream(request, callbacks);
    return this.#finish(run, generation, result);
  }

  #finish(run: number, generation: number | null, result: StreamRunResult): SubmitResult {
    if (generation !== null && generation !== this.#generation) return empty({ errors: ['Aborted'], ms: result.ms });
    const current = this.#activeRun === run;
    if (current) {
      // A run that was stopped, or replaced by a newer one, leaves the newer run's state alone.
      this.ui.setStreaming(false);
      this.#activeRun = 0;
      if (result.content !== '') this.session.addMessage({ role: 'assistant', content: result.content });
    }
    const submitResult: SubmitResult = {
      ok: result.ok,
      content: result.content,
      paragraphs: result.sections,
      operations: result.components,
      errors: result.errors,
      ms: result.ms,
    };
    this.page.onComplete?.(submitResult);
    return submitResult;
  }

  async #storeInBackground(conversationId: string, turnId: string, answer: AccumulatedAnswer) {
    if (isEmptyAnswer(answer)) return;
    try {
      await this.#adapter.addMessage(conversationId, 'assistant', answer.rawContent, answer.l3Content, undefined, { turnId });
      await this.#adapter.updateSessionTimestamp(conversationId).catch(() => undefined);
      this.#dispatch('chat:updated', { sessionId: conversationId });
    } catch (error) {
      console.error('[QuorvelProvider] Failed to persist background stream:', errorText(error));
    }
  }

  async #storeTitle(conversationId: string, status: string, title: string) {
    if (!conversationId) return void console.warn('[QuorvelProvider] Cannot update title: capturedSessionId is empty');
    if (status !== 'active') return void console.warn('[QuorvelProvider] Cannot update title: session was not active at stream start, status:', status);
    try {
      await this.#adapter.updateTitle(conversationId, title);
      this.#dispatch('chat:updated', { sessionId: conversationId });
    } catch (error) {
      console.error('[QuorvelProvider] Failed to update title:', errorText(error));
    }
  }

  abort(): void {
    this.#orchestrator.abort();
    this.#activeRun = 0;
    this.ui.setStreaming(false);
  }

  clear(): void {
    this.#generation += 1;
    this.#activeRun = 0;
    this.holder.reset();
    this.doc.clear();
    this.session.resetSession();
    this.#sync.syncNow();
    this.ui.clearThinkingSteps();
    this.ui.setStreaming(false);
    this.ui.setPreparing(false);
    this.page.onClear?.();
  }

  async loadSession(id: string): Promise<{ success: boolean; messageCount: number; error?: string }> {
    try {
      this.#generation += 1;
      this.#activeRun = 0;
      this.doc.clear();
      this.ui.clearThinkingSteps();
      this.ui.setStreaming(false);
      this.ui.setPreparing(false);
      const loaded = await this.#loader.loadSession(id);
      if (!loaded.success || !loaded.session) return { success: false, messageCount: 0, error: loaded.error };
      const messages = loaded.session.messages;
      this.doc.setNodes(nodesFromMessages(messages));
      this.session.setSessionId(id);
      this.session.setSessionStatus('active');
      if (this.session.history.length !== messages.length) {
        this.session.resetSession();
        this.session.setSessionId(id);
        this.session.setSessionStatus('active');
        this.session.setHistory(messages.map((message) => ({ id: message.id, role: message.role, content: message.content })));
      }
      this.holder.setActiveSession({ id, title: id });
      return { success: true, messageCount: loaded.messageCount };
    } catch (error) {
      return { success: false, messageCount: 0, error: error instanceof Error ? error.message : 'Unknown error' };
    }
  }

  async updatePrompt(nodeId: string, text: string): Promise<SubmitResult> {
    if (text.trim() === '') return empty({ errors: ['Empty prompt'] });
    const node = this.doc.nodes.find((candidate) => candidate.id === nodeId);
    if (!node) return empty({ errors: ['Node not found'] });
    const messageId = node.props._messageId;
    const sequenceNum = node.props._sequenceNum;
    if (typeof messageId !== 'string' || typeof sequenceNum !== 'number') return empty({ errors: ['Node missing message metadata'] });
    const conversationId = this.holder.getState().id;
    if (!conversationId) return empty({ errors: ['No active session'] });

    const keptNodes: CanvasNode[] = [...this.doc.nodes];
    const keptHistory: HistoryMessage[] = [...this.session.history];
    this.#setUpdating(true);
    const run = ++this.#runs;
    try {
      const prepared = await this.#updater.prepareUpdate(conversationId, messageId);
      if (!prepared.success) throw new Error(prepared.error ?? 'Failed to prepare update');
      this.#updater.updateCanvasState(nodeId);
      this.doc.updateNode(nodeId, (old) => ({ ...old, props: { ...old.props, content: text }, updatedAt: Date.now() }));
      const cut = this.session.history;
      if (cut.length > 0) {
        const last = cut[cut.length - 1];
        this.session.setHistory([...cut.slice(0, -1), { ...last, content: text }]);
      }
      const history = this.session.history.slice(0, -1);
      const ids = history.filter((m) => m.role === 'user').flatMap((m) => (m.attachments ?? []).map((a) => a.id));
      this.ui.clearThinkingSteps();
      this.ui.setStreaming(true);
      this.#activeRun = run;
      const request = this.#requestBase(text, history, ids.length ? [...new Set(ids)] : undefined);
      const builder = new AnswerBuilder(this.doc, this.ui);
      let committed: { ok: boolean; error?: string } = { ok: false, error: 'Stream failed' };
      const result = await this.#orchestrator.stream(request, {
        ...this.#callbacksFor(builder, null),
        onStreamComplete: async (answer) => {
          if (isEmptyAnswer(answer)) {
            committed = { ok: false, error: NO_CONTENT };
            return;
          }
          const written = await this.#updater.commitUpdate(conversationId, messageId, sequenceNum, text, answer);
          committed = written.success ? { ok: true } : { ok: false, error: written.error };
          if (written.success) this.#dispatch('chat:updated', { sessionId: conversationId });
        },
        onStreamError: this.#persistence.createStreamErrorCallback(),
      });
      if (!result.ok || !committed.ok) throw new Error(result.errors[0] ?? committed.error ?? 'Unknown error');
      if (this.#activeRun === run) {
        this.#activeRun = 0;
        this.ui.setStreaming(false);
      }
      if (result.content !== '') this.session.addMessage({ role: 'assistant', content: result.content });
      const submitResult: SubmitResult = {
        ok: true,
        content: result.content,
        paragraphs: result.sections,
        operations: result.components,
        errors: result.errors,
        ms: result.ms,
      };
      this.page.onComplete?.(submitResult);
      console.log('[QuorvelProvider] updatePrompt completed successfully');
      return submitResult;
    } catch (error) {
      this.#updater.restoreState(keptNodes, keptHistory);
      return empty({ errors: [error instanceof Error && error.message ? error.message : 'Unknown error'] });
    } finally {
      if (this.#activeRun === run) this.#activeRun = 0;
      if (this.#activeRun === 0) this.ui.setStreaming(false);
      this.#setUpdating(false);
    }
  }

  // --- Context review ---------------------------------------------------------

  removeContextChunk(id: string): void {
    this.review.removeChunk(id);
  }

  clearAllContextChunks(): void {
    this.review.clearAllChunks();
  }

  cancelContextReview(): void {
    this.review.reset();
  }

  async approveContext(promptIn?: string): Promise<SubmitResult> {
    const state: ReviewState = this.review.getState();
    const prompt = promptIn ?? state.originalPrompt ?? undefined;
    if (!prompt) return empty({ errors: ['No prompt to approve'] });
    const approved = this.review.getApprovedChunks();
    const history = this.review.getDcmHistory();
    const conversationId = this.holder.getState().id;
    // The prompt and the progress show at once; the review is done with.
    this.review.reset();
    const shown = this.#showPrompt(prompt, [...useDraftAttachments.getState().draftAttachments], approved.length > 0 ? approved : undefined);
    this.ui.setPreparing(true);
    if (this.#isDesktop() && approved.length > 0 && conversationId) {
      const prefs = await this.#preferences();
      try {
        await this.#call('approve_context_chunks', {
          conversationId,
          userMessage: prompt,
          approvedChunkIds: approved.map((chunk) => chunk.id),
          adaptiveLearningEnabled: prefs.contextAdaptiveLearning !== false,
        });
      } catch (error) {
        console.warn('[QuorvelProvider] Failed to approve context chunks:', errorText(error));
      }
    }
    return this.#submit(prompt, true, externalContext(approved), approved.length > 0 ? approved : undefined, history, shown);
  }

  /** The page was told the window went on or off line. */
  setOnline(online: boolean): void {
    this.ui.setOnline(online);
  }
}
