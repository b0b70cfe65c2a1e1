// The chat controller's state containers. Each replaces its state as a whole
// on every change and tells its subscribers.

import type { AttachmentRecord, ContextChunk, ThinkingStep } from '../types';

export interface HistoryMessage {
  id?: string;
  role: 'user' | 'assistant';
  content: string;
  attachments?: AttachmentRecord[];
  contextChunks?: ContextChunk[];
}

export type SessionStatus = 'pending' | 'loading' | 'active';

class Container<T> {
  protected state: T;
  #listeners = new Set<(state: T) => void>();

  constructor(initial: T) {
    this.state = initial;
  }

  getState(): T {
    return this.state;
  }

  subscribe(listener: (state: T) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  protected set(next: T): void {
    this.state = next;
    for (const listener of [...this.#listeners]) listener({ ...next });
  }
}

export interface SessionStateShape {
  history: HistoryMessage[];
  sessionId: string;
  sessionStatus: SessionStatus;
}

export class SessionState extends Container<SessionStateShape> {
  constructor() {
    super({ history: [], sessionId: crypto.randomUUID(), sessionStatus: 'pending' });
  }

  get history() {
    return this.state.history;
  }

  get sessionId() {
    return this.state.sessionId;
  }

  get sessionStatus() {
    return this.state.sessionStatus;
  }

  addMessage(message: HistoryMessage): void {
    this.set({ ...this.state, history: [...this.state.history, message] });
  }

  setHistory(history: HistoryMessage[]): void {
    this.set({ ...this.state, history: [...history] });
  }

  resetSession(): void {
    this.set({ history: [], sessionId: crypto.randomUUID(), sessionStatus: 'pending' });
  }

  setSessionId(sessionId: string): void {
    this.set({ ...this.state, sessionId });
  }

  setSessionStatus(sessionStatus: SessionStatus): void {
    this.set({ ...this.state, sessionStatus });
  }
}

export interface UiStateShape {
  isStreaming: boolean;
  /** A sent prompt is being stored or approved; its answer has not started. */
  isPreparing: boolean;
  isOnline: boolean;
  thinkingSteps: ThinkingStep[];
}

export class UiState extends Container<UiStateShape> {
  constructor() {
    super({ isStreaming: false, isPreparing: false, isOnline: true, thinkingSteps: [] });
  }

  setStreaming(isStreaming: boolean): void {
    if (this.state.isStreaming !== isStreaming) this.set({ ...this.state, isStreaming });
  }

  setPreparing(isPreparing: boolean): void {
    if (this.state.isPreparing !== isPreparing) this.set({ ...this.state, isPreparing });
  }

  setOnline(isOnline: boolean): void {
    if (this.state.isOnline !== isOnline) this.set({ ...this.state, isOnline });
  }

  addThinkingStep(step: ThinkingStep): void {
    this.set({ ...this.state, thinkingSteps: [...this.state.thinkingSteps, step] });
  }

  clearThinkingSteps(): void {
    if (this.state.thinkingSteps.length > 0) this.set({ ...this.state, thinkingSteps: [] });
  }

  hasThinkingSteps(): boolean {
    return this.state.thinkingSteps.length > 0;
  }
}
