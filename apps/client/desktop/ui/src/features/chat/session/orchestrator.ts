// One streamed answer at a time: send the request, take the answer's events
// one by one, keep the run's result, feed the answer accumulator and call the
// controller's callbacks. Inside the desktop shell the program streams (the
// stream_prompt command and its "quorvel-stream" events); in a plain browser
// the page posts to the cloud service and reads the reply's lines itself.
//
// Every run keeps its own subscription, cancel handle and accumulator, so a
// stopped run that ends late never touches the run that replaced it.

import { errorText, invoke, isDesktop, listen, type UnlistenFn } from '../../../bridge/native';
import { AnswerAccumulator, toolCallStep, toolResultStep, type AccumulatedAnswer } from '../answerBuilder';
import type { ParsedComponent, ThinkingStep } from '../types';
import { getAuthService } from '../../auth';
import { uploadAttachments, type PreUploadedRef } from './attachmentUploader';

export interface QuorvelRequest {
  prompt: string;
  sessionId?: string;
  context: { snapshot: unknown; history: unknown[]; external?: string };
  options?: Record<string, unknown>;
  attachmentIds?: string[];
  provider?: string;
  model?: string;
  isNewChat?: boolean;
  webContext?: { enabled: boolean; urls?: string[] };
  mcp?: boolean;
}

export interface StreamRunResult {
  ok: boolean;
  content: string;
  sections: number;
  components: number;
  errors: string[];
  ms: number;
}

export interface StreamCallbacks {
  onThought?(step: ThinkingStep): void;
  onContent?(text: string, length: number): void;
  onSectionStart?(index: number): void;
  onComponentStart?(index: number, componentType: string): void;
  onPropsReady?(index: number, props: unknown): void;
  onContentStart?(index: number, componentType: string, props: unknown): void;
  onContentChunk?(index: number, chunk: string, totalLength: number): void;
  onContentEnd?(index: number, content: string): void;
  onSectionComplete?(index: number, components: ParsedComponent[]): void;
  onComplete?(stats: unknown): void;
  onError?(message: string, context: string, recoverable: boolean): void;
  onTitleGenerated?(title: string): void;
  onToolCallStart?(toolName: string, toolCallId: string, args: unknown): void;
  onToolResult?(toolCallId: string, success: boolean, content: unknown): void;
  onStreamComplete?(answer: AccumulatedAnswer): Promise<void> | void;
  onStreamError?(error: Error): void;
}

export interface Orchestrator {
  stream(request: QuorvelRequest, callbacks: StreamCallbacks): Promise<StreamRunResult>;
  abort(): void;
  isStreaming(): boolean;
  getAccumulatedContent(): string;
  getAccumulatedContentLength(): number;
  dispose(): void;
}

export const SHELL_CONTEXT = 'Desktop';
const SHELL_PREFIX = '[DesktopOrchestrator]';

/** What one run owns. */
interface Run {
  result: StreamRunResult;
  accumulator: AnswerAccumulator;
  tools: Map<string, string>;
  stopped: boolean;
  unlisten?: UnlistenFn;
  controller?: AbortController;
}

function newRun(): Run {
  const accumulator = new AnswerAccumulator();
  accumulator.start();
  return {
    result: { ok: true, content: '', sections: 0, components: 0, errors: [], ms: 0 },
    accumulator,
    tools: new Map(),
    stopped: false,
  };
}

const str = (value: unknown): string => (typeof value === 'string' ? value : value == null ? '' : String(value));
const num = (value: unknown): number => (typeof value === 'number' ? value : Number(value) || 0);

/** The event table: what one answer event does to its run and which callback it reaches. */
export function handleEvent(event: unknown, run: Run, callbacks: StreamCallbacks, nextThoughtId: () => number): void {
  if (!event || typeof event !== 'object') return;
  const e = event as Record<string, unknown>;
  switch (e.type) {
    case 'thought':
      callbacks.onThought?.({ id: `thought-${nextThoughtId()}`, text: str(e.text), timestamp: Date.now() });
      break;
    case 'content': {
      const text = str(e.text);
      run.result.content += text;
      run.accumulator.appendContent(text);
      callbacks.onContent?.(text, run.result.content.length);
      break;
    }
    case 'section_start':
      run.result.sections += 1;
      callbacks.onSectionStart?.(num(e.index));
      break;
    case 'component_start':
      callbacks.onComponentStart?.(num(e.index), str(e.componentType));
      break;
    case 'props_ready':
      callbacks.onPropsReady?.(num(e.index), e.props);
      break;
    case 'content_start':
      callbacks.onContentStart?.(num(e.index), str(e.componentType), e.props);
      break;
    case 'content_chunk':
      callbacks.onContentChunk?.(num(e.index), str(e.chunk), num(e.totalLength));
      break;
    case 'content_end':
      callbacks.onContentEnd?.(num(e.index), str(e.content));
      break;
    case 'section_complete': {
      const components = Array.isArray(e.components) ? (e.components as ParsedComponent[]) : [];
      run.result.components += components.length;
      run.accumulator.addSectionComponents(num(e.index), components);
      callbacks.onSectionComplete?.(num(e.index), components);
      break;
    }
    case 'complete':
      callbacks.onComplete?.(e.stats);
      break;
    case 'error': {
      const message = str(e.message);
      const context = str(e.context);
      const recoverable = e.recoverable === true;
      run.result.errors.push(`[${context}] ${message}`);
      if (!recoverable) run.result.ok = false;
      callbacks.onError?.(message, context, recoverable);
      break;
    }
    case 'title_generated':
      callbacks.onTitleGenerated?.(str(e.title));
      break;
    case 'tool_call_start': {
      const name = str(e.toolName);
      const id = str(e.toolCallId);
      run.tools.set(id, name);
      callbacks.onToolCallStart?.(name, id, e.arguments);
      callbacks.onThought?.(toolCallStep(id, name));
      break;
    }
    case 'tool_result': {
      const id = str(e.toolCallId);
      const success = e.success === true;
      callbacks.onToolResult?.(id, success, e.content);
      callbacks.onThought?.(toolResultStep(id, run.tools.get(id) ?? id, success, e.content));
      break;
    }
  }
}

async function finishCompleted(run: Run, callbacks: StreamCallbacks, prefix: string) {
  const answer = run.accumulator.complete();
  try {
    await callbacks.onStreamComplete?.(answer);
  } catch (error) {
    console.error(`${prefix} onStreamComplete callback error: ${errorText(error)}`);
  }
}

/** The text of a failed command call, whatever form the failure took. */
export function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object') {
    if ('message' in error && typeof (error as { message: unknown }).message === 'string') return (error as { message: string }).message;
    try {
      return JSON.stringify(error);
    } catch {
      return String(error);
    }
  }
  return String(error);
}

export interface AuthLike {
  isTokenExpired(): boolean;
  refreshToken(): Promise<boolean>;
  getToken(): string | null;
}

export interface ShellOrchestratorDeps {
  call?: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  subscribe?: typeof listen;
  auth?: () => AuthLike;
  upload?: typeof uploadAttachments;
}

export class ShellOrchestrator implements Orchestrator {
  #current: Run | null = null;
  #thoughts = 0;
  readonly #url: string;
  readonly #call: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  readonly #listen: typeof listen;
  readonly #auth: () => AuthLike;
  readonly #upload: typeof uploadAttachments;

  constructor(quorvelUrl: string, deps: ShellOrchestratorDeps = {}) {
    this.#url = quorvelUrl;
    this.#call = deps.call ?? invoke;
    this.#listen = deps.subscribe ?? listen;
    this.#auth = deps.auth ?? getAuthService;
    this.#upload = deps.upload ?? uploadAttachments;
  }

  isStreaming(): boolean {
    return this.#current !== null;
  }

  getAccumulatedContent(): string {
    return this.#current?.accumulator.getRawContent() ?? '';
  }

  getAccumulatedContentLength(): number {
    return this.#current?.accumulator.getContentLength() ?? 0;
  }

  async stream(request: QuorvelRequest, callbacks: StreamCallbacks): Promise<StreamRunResult> {
    this.abort();
    const run = newRun();
    this.#current = run;
    const started = Date.now();
    try {
      let unlisten: UnlistenFn;
      try {
        unlisten = await this.#listen('quorvel-stream', (event) => {
          if (!run.stopped) handleEvent(event.payload, run, callbacks, () => ++this.#thoughts);
        });
      } catch (error) {
        // Without the events there is no answer to read: the run fails as a failed call does.
        const text = failureText(error);
        run.result.ok = false;
        run.result.errors.push(`[${SHELL_CONTEXT}] ${text}`);
        callbacks.onError?.(text, SHELL_CONTEXT, false);
        run.accumulator.fail();
        callbacks.onStreamError?.(new Error(text));
        return run.result;
      }
      if (run.stopped) unlisten();
      else run.unlisten = unlisten;

      let token: string | null = null;
      try {
        const auth = this.#auth();
        if (auth.isTokenExpired()) {
          const refreshed = await auth.refreshToken();
          console.log(`${SHELL_PREFIX} Token refresh before the stream: ${refreshed ? 'done' : 'failed'}`);
        }
        token = auth.getToken();
      } catch (error) {
        console.warn('Failed to get auth token from AuthService', errorText(error));
      }

      let preUploadedRefs: Record<string, PreUploadedRef> | null = null;
      if (request.attachmentIds?.length) {
        try {
          preUploadedRefs = await this.#upload(request.attachmentIds, request.provider ?? 'gemini', this.#url, token);
        } catch (error) {
          console.warn(`${SHELL_PREFIX} Attachment pre-upload failed:`, errorText(error));
        }
      }
      console.log(`${SHELL_PREFIX} Streaming`, {
        attachmentIds: request.attachmentIds ?? [],
        provider: request.provider,
        isNewChat: request.isNewChat,
        promptLength: request.prompt.length,
        hasToken: token !== null,
      });
      const shellRequest: Record<string, unknown> = { prompt: request.prompt, context: request.context };
      if (request.sessionId !== undefined) shellRequest.sessionId = request.sessionId;
      if (request.options !== undefined) shellRequest.options = request.options;
      if (request.isNewChat !== undefined) shellRequest.isNewChat = request.isNewChat;
      if (request.webContext !== undefined) shellRequest.webContext = request.webContext;
      if (request.mcp !== undefined) shellRequest.mcp = request.mcp;
      if (request.model) shellRequest.l1Model = request.model;
      const args: Record<string, unknown> = { request: shellRequest, quorvelUrl: this.#url, authToken: token, preUploadedRefs };
      if (request.attachmentIds !== undefined) args.attachmentIds = request.attachmentIds;
      if (request.provider !== undefined) args.provider = request.provider;

      if (!run.stopped) {
        try {
          await this.#call('stream_prompt', args);
          if (run.stopped) {
            // Stopped: nothing of the answer is stored, and the newer run is left alone.
          } else if (run.result.ok) {
            await finishCompleted(run, callbacks, SHELL_PREFIX);
          } else {
            run.accumulator.fail();
            callbacks.onStreamError?.(new Error(run.result.errors.join('; ') || 'Stream failed'));
          }
        } catch (error) {
          if (run.stopped) return run.result;
          const text = failureText(error);
          run.result.ok = false;
          run.result.errors.push(`[${SHELL_CONTEXT}] ${text}`);
          callbacks.onError?.(text, SHELL_CONTEXT, false);
          run.accumulator.fail();
          callbacks.onStreamError?.(error instanceof Error ? error : new Error(text));
        }
      }
    } finally {
      run.unlisten?.();
      run.unlisten = undefined;
      run.tools.clear();
      if (this.#current === run) this.#current = null;
      run.result.ms = Date.now() - started;
    }
    return run.result;
  }

  abort(): void {
    const run = this.#current;
    if (!run) return;
    console.log(`${SHELL_PREFIX} Aborting stream`);
    run.stopped = true;
    this.#call('cancel_stream', {}).catch(() => undefined);
    if (run.accumulator.isActive()) run.accumulator.fail();
    run.unlisten?.();
    run.unlisten = undefined;
    run.tools.clear();
    this.#current = null;
  }

  dispose(): void {
    this.abort();
  }
}

export class QuorvelOrchestrator implements Orchestrator {
  #current: Run | null = null;
  #thoughts = 0;
  readonly #url: string;
  readonly #timeoutMs: number;
  readonly #fetch: typeof fetch;

  constructor(quorvelUrl: string, timeoutMs = 120_000, fetchFn: typeof fetch = (...args) => fetch(...args)) {
    this.#url = quorvelUrl;
    this.#timeoutMs = timeoutMs;
    this.#fetch = fetchFn;
  }

  isStreaming(): boolean {
    return this.#current !== null;
  }

  getAccumulatedContent(): string {
    return this.#current?.accumulator.getRawContent() ?? '';
  }

  getAccumulatedContentLength(): number {
    return this.#current?.accumulator.getContentLength() ?? 0;
  }

  async stream(request: QuorvelRequest, callbacks: StreamCallbacks): Promise<StreamRunResult> {
    this.abort();
    const run = newRun();
    run.controller = new AbortController();
    this.#current = run;
    const started = Date.now();
    const fail = (message: string, context: string) => {
      run.result.errors.push(`[${context}] ${message}`);
      run.result.ok = false;
      callbacks.onError?.(message, context, false);
    };
    const handleLine = (line: string, quiet: boolean) => {
      if (line.trim() === '') return;
      let event: unknown;
      try {
        event = JSON.parse(line);
      } catch {
        if (!quiet) console.warn(`[QuorvelOrchestrator] Failed to parse line: ${line}`);
        return;
      }
      handleEvent(event, run, callbacks, () => ++this.#thoughts);
    };
    try {
      const { sessionId, model, provider: _provider, mcp, ...rest } = request;
      const body: Record<string, unknown> = { ...rest };
      if (sessionId) body.chatId = sessionId;
      if (model) body.l1Model = model;
      if (mcp === true) body.mcp = { enabled: true };
      const text = JSON.stringify(body);
      // The body holds the prompt, the history and the captured context: only its size is logged.
      console.log(`[QuorvelOrchestrator] Posting ${text.length} characters to ${this.#url}/stream`);

      let response: Response;
      const timer = setTimeout(() => run.controller?.abort(new DOMException('Request timed out', 'TimeoutError')), this.#timeoutMs);
      try {
        response = await this.#fetch(`${this.#url}/stream`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: text,
          signal: run.controller.signal,
        });
      } catch (error) {
        if (run.stopped) {
          run.accumulator.fail();
          callbacks.onStreamError?.(new Error('Stream aborted'));
        } else {
          fail(error instanceof Error && error.message ? error.message : 'Fetch failed', 'Fetch');
        }
        return run.result;
      } finally {
        clearTimeout(timer);
      }
      if (!response.ok) {
        let detail = 'Unknown error';
        try {
          detail = await response.text();
        } catch {
          /* keep it */
        }
        const message = `HTTP ${response.status}: ${detail}`;
        fail(message, 'Quorvel');
        run.accumulator.fail();
        callbacks.onStreamError?.(new Error(message));
        return run.result;
      }
      if (!response.body) {
        fail('No response body', 'Quorvel');
        run.accumulator.fail();
        callbacks.onStreamError?.(new Error('No response body'));
        return run.result;
      }
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let pending = '';
      try {
        while (!run.stopped) {
          const { value, done } = await reader.read();
          if (done) break;
          pending += decoder.decode(value, { stream: true });
          const lines = pending.split('\n');
          pending = lines.pop() ?? '';
          for (const line of lines) if (!run.stopped) handleLine(line, false);
        }
        pending += decoder.decode();
      } catch (error) {
        if (!run.stopped) {
          run.result.errors.push(`[Stream] ${error instanceof Error && error.message ? error.message : 'Read error'}`);
          run.result.ok = false;
          run.accumulator.fail();
          callbacks.onStreamError?.(error instanceof Error ? error : new Error('Read error'));
          return run.result;
        }
      }
      if (!run.stopped) handleLine(pending, true);
      if (!run.stopped && run.result.ok && run.result.content === '' && run.result.errors.length === 0) {
        fail('No response received. The server may have encountered an error processing your request. Please try again.', 'Quorvel');
      }
      if (run.result.ok && !run.stopped) {
        await finishCompleted(run, callbacks, '[QuorvelOrchestrator]');
      } else {
        run.accumulator.fail();
        callbacks.onStreamError?.(new Error(run.stopped ? 'Stream aborted' : 'Stream failed'));
      }
    } catch (error) {
      if (run.stopped) {
        run.accumulator.fail();
        callbacks.onStreamError?.(new Error('Stream aborted'));
      } else {
        run.result.errors.push(`[Quorvel] ${error instanceof Error && error.message ? error.message : 'Unknown error'}`);
        run.result.ok = false;
        callbacks.onStreamError?.(error instanceof Error ? error : new Error('Unknown error'));
      }
    } finally {
      run.tools.clear();
      if (this.#current === run) this.#current = null;
      run.result.ms = Date.now() - started;
    }
    return run.result;
  }

  abort(): void {
    const run = this.#current;
    if (!run) return;
    console.log('[QuorvelOrchestrator] Aborting stream');
    run.stopped = true;
    run.controller?.abort();
    run.tools.clear();
    if (run.accumulator.isActive()) run.accumulator.fail();
    this.#current = null;
  }

  dispose(): void {
    this.abort();
  }
}

export function createOrchestrator(quorvelUrl: string, timeoutMs: number): Orchestrator {
  const desktop = isDesktop();
  console.log(`[Orchestrator] Streaming through ${desktop ? 'the desktop program' : 'the page'}`);
  return desktop ? new ShellOrchestrator(quorvelUrl) : new QuorvelOrchestrator(quorvelUrl, timeoutMs);
}
