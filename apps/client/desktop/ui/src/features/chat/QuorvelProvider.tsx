// Mounts one chat controller around the signed-in pages, so its state and a
// running answer survive moving between them, and mirrors the controller's
// containers into React state for `useCanvas`.

import { createContext, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { getApiConfig } from '../../config/apiConfig';
import { getContextModeStore } from './session/contextReview';
import type { HistoryMessage } from './session/sessionState';
import { ChatController, type PageCallbacks, type SubmitResult } from './chatController';
import { getDocumentStorage, type DocumentStorage } from './documentStorage';
import type { CanvasNode, ContextChunk, ThinkingStep } from './types';

export interface CanvasConfig {
  quorvelUrl: string;
  timeoutMs: number;
  storage: DocumentStorage;
  debug: boolean;
}

export interface CanvasState {
  nodes: CanvasNode[];
  isStreaming: boolean;
  /** A sent prompt is stored or approved and its answer has not started yet. */
  isPreparing: boolean;
  isOnline: boolean;
  isUpdating: boolean;
  history: HistoryMessage[];
  thinkingSteps: ThinkingStep[];
  contextStatus: 'idle' | 'review';
  contextChunks: ContextChunk[];
  contextTicketId: string | null;
  contextPrompt: string | null;
}

export interface CanvasApi {
  state: CanvasState;
  config: CanvasConfig;
  submit: ChatController['submit'];
  abort(): void;
  clear(): void;
  loadSession(id: string): Promise<{ success: boolean; messageCount: number; error?: string }>;
  updatePrompt(nodeId: string, text: string): Promise<SubmitResult>;
  generateSnapshot(): ReturnType<ChatController['doc']['generateSnapshot']>;
  updateNodeProps(nodeId: string, patch: Record<string, unknown>): void;
  approveContext(prompt?: string): Promise<SubmitResult>;
  removeContextChunk(id: string): void;
  clearAllContextChunks(): void;
  cancelContextReview(): void;
  contextEnabled: boolean;
  controller: ChatController;
}

const CanvasContext = createContext<CanvasApi | null>(null);

export function defaultCanvasConfig(): CanvasConfig {
  return { quorvelUrl: `${getApiConfig().baseUrl}/v1/canvas`, timeoutMs: 120_000, storage: getDocumentStorage(), debug: false };
}

function snapshotState(controller: ChatController): CanvasState {
  const review = controller.review.getState();
  const ui = controller.ui.getState();
  return {
    nodes: controller.doc.nodes,
    isStreaming: ui.isStreaming,
    isPreparing: ui.isPreparing,
    isOnline: ui.isOnline,
    isUpdating: controller.isUpdating,
    history: controller.session.history,
    thinkingSteps: ui.thinkingSteps,
    contextStatus: review.status,
    contextChunks: review.chunks,
    contextTicketId: review.ticketId,
    contextPrompt: review.originalPrompt,
  };
}

export function QuorvelProvider({
  children,
  config: given,
  callbacks,
  controllerFactory,
}: {
  children: ReactNode;
  config?: Partial<CanvasConfig>;
  callbacks?: PageCallbacks;
  controllerFactory?: (config: CanvasConfig) => ChatController;
}) {
  const config = useMemo(() => ({ ...defaultCanvasConfig(), ...given }), [given]);
  const [controller, setController] = useState<ChatController | null>(null);
  const [state, setState] = useState<CanvasState | null>(null);
  const contextEnabled = getContextModeStore()((store) => store.enabled);

  useEffect(() => {
    const made = controllerFactory ? controllerFactory(config) : new ChatController(config.quorvelUrl, config.timeoutMs, { storage: config.storage });
    const refresh = () => setState(snapshotState(made));
    const stops = [made.doc.subscribe(refresh), made.ui.subscribe(refresh), made.session.subscribe(refresh), made.review.subscribe(refresh), made.onUpdating(refresh)];
    const online = () => made.setOnline(true);
    const offline = () => made.setOnline(false);
    window.addEventListener('online', online);
    window.addEventListener('offline', offline);
    setController(made);
    refresh();
    return () => {
      for (const stop of stops) stop();
      window.removeEventListener('online', online);
      window.removeEventListener('offline', offline);
      made.dispose();
    };
  }, [config, controllerFactory]);

  useEffect(() => {
    if (controller) controller.page = callbacks ?? {};
  }, [controller, callbacks]);

  // Switching context mode off drops a review that is shown.
  useEffect(() => {
    if (!contextEnabled && controller && controller.review.getState().status === 'review') controller.review.reset();
  }, [contextEnabled, controller]);

  const api = useMemo<CanvasApi | null>(() => {
    if (!controller || !state) return null;
    return {
      state,
      config,
      controller,
      contextEnabled,
      submit: (...args) => controller.submit(...args),
      abort: () => controller.abort(),
      clear: () => controller.clear(),
      loadSession: (id) => controller.loadSession(id),
      updatePrompt: (nodeId, text) => controller.updatePrompt(nodeId, text),
      generateSnapshot: () => controller.doc.generateSnapshot(),
      updateNodeProps: (nodeId, patch) => void controller.doc.updateNodeProps(nodeId, patch),
      approveContext: (prompt) => controller.approveContext(prompt),
      removeContextChunk: (id) => controller.removeContextChunk(id),
      clearAllContextChunks: () => controller.clearAllContextChunks(),
      cancelContextReview: () => controller.cancelContextReview(),
    };
  }, [controller, state, config, contextEnabled]);

  if (!api) return null;
  return <CanvasContext.Provider value={api}>{children}</CanvasContext.Provider>;
}

export function useCanvas(): CanvasApi {
  const value = useContext(CanvasContext);
  if (!value) throw new Error('useCanvas must be used inside QuorvelProvider');
  return value;
}
