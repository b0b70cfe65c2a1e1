// Proposed context held back for the user's review, the context mode switch
// the context manager hears, and the external context text built from the
// approved items.

import { create } from 'zustand';
import { errorText, invoke, isDesktop } from '../../../bridge/native';
import type { ContextChunk } from '../types';
import { guardedStorage, readJson, type KeyValueStorage } from '../../../lib/storage';

export interface ReviewState {
  status: 'idle' | 'review';
  ticketId: string | null;
  chunks: ContextChunk[];
  originalPrompt: string | null;
  dcmHistory: { role: string; content: string }[];
}

const IDLE: ReviewState = { status: 'idle', ticketId: null, chunks: [], originalPrompt: null, dcmHistory: [] };

export class ContextReviewState {
  #state: ReviewState = { ...IDLE };
  #listeners = new Set<(state: ReviewState) => void>();

  getState(): ReviewState {
    return this.#state;
  }

  subscribe(listener: (state: ReviewState) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  setReview(ticketId: string | null, chunks: ContextChunk[], prompt: string, history: { role: string; content: string }[]): void {
    this.#set({ status: 'review', ticketId, chunks: [...chunks], originalPrompt: prompt, dcmHistory: [...history] });
  }

  removeChunk(id: string): void {
    this.#set({ ...this.#state, chunks: this.#state.chunks.filter((chunk) => chunk.id !== id) });
  }

  clearAllChunks(): void {
    this.#set({ ...this.#state, chunks: [] });
  }

  getApprovedChunks(): ContextChunk[] {
    return [...this.#state.chunks];
  }

  getDcmHistory(): { role: string; content: string }[] {
    return [...this.#state.dcmHistory];
  }

  reset(): void {
    this.#set({ ...IDLE });
  }

  #set(state: ReviewState): void {
    this.#state = state;
    for (const listener of [...this.#listeners]) listener({ ...state });
  }
}

// --- Context mode -----------------------------------------------------------

export const CONTEXT_MODE_KEY = 'kestrin-context-mode';

export interface ContextModeState {
  enabled: boolean;
  setEnabled(enabled: boolean): void;
  toggle(): void;
}

function readMode(storage: KeyValueStorage): boolean {
  const value = readJson(storage, CONTEXT_MODE_KEY) as { state?: { enabled?: unknown } } | undefined;
  return typeof value?.state?.enabled === 'boolean' ? value.state.enabled : true;
}

function sendMode(enabled: boolean, failure: string) {
  if (!isDesktop()) return;
  invoke('set_context_enabled', { enabled }).catch((error) => console.warn(failure, errorText(error)));
}

export function createContextModeStore(storage: KeyValueStorage = guardedStorage()) {
  const store = create<ContextModeState>()((set, get) => {
    const change = (enabled: boolean) => {
      set({ enabled });
      storage.setItem(CONTEXT_MODE_KEY, JSON.stringify({ state: { enabled }, version: 0 }));
      sendMode(enabled, '[ContextMode] Failed to set context enabled:');
    };
    return {
      enabled: readMode(storage),
      setEnabled: change,
      toggle: () => change(!get().enabled),
    };
  });
  // The context manager starts in step with the interface.
  sendMode(store.getState().enabled, '[ContextMode] Failed to sync context enabled on init:');
  return store;
}

let modeStore: ReturnType<typeof createContextModeStore> | undefined;

export function getContextModeStore() {
  modeStore ??= createContextModeStore();
  return modeStore;
}

export function resetContextModeStore(): void {
  modeStore = undefined;
}

// --- External context -------------------------------------------------------

const SEPARATOR = '\n\n---\n\n';

export function contextPreamble(now: Date = new Date()): string {
  return [
    `You are an intelligent personal assistant. Current Time: ${now.toLocaleString()}`,
    "Your goal is to answer the user's query naturally and accurately.",
    "You have access to a stream of the user's digital background data (meetings, files, history).",
    '',
    '### CRITICAL STYLE RULES:',
    "1. **Seamless Integration:** Use the background data to answer, but NEVER mention that you are reading from 'chunks', 'context', 'files', or 'logs'.",
    '2. **First-Person Knowledge:** Speak as if you already know the context.',
    "   - BAD: 'According to the context, you have a meeting...'",
    "   - BAD: 'The retrieved data suggests...'",
    "   - GOOD: 'You have a meeting with Sarah at 2 PM.'",
    '3. **Noise Filter:** The background data contains noise. If the data is unrelated to the current query, ignore it completely.',
    '',
    "It is possible that all the background knowledge is completely irrelevant to the user's query. If there isn't an obvious reference to the background knowledge, ignore the background knowledge and don't reference it at all.",
  ].join('\n');
}

/** The preamble and one numbered block per approved item; absent without items. */
export function externalContext(items: ContextChunk[], now: Date = new Date()): string | undefined {
  if (items.length === 0) return undefined;
  const blocks = items.map((item, i) => `[Context ${i + 1}: ${item.title ?? ''}]\n${item.content ?? ''}`);
  return [contextPreamble(now), ...blocks].join(SEPARATOR);
}
