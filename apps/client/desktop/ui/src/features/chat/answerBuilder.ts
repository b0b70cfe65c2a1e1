// How one streamed answer becomes canvas nodes: the plain text layer cut into
// sections at "===", the component layer upgrading a section live and then
// with its final components; the accumulator that collects what is stored
// with the answer; and the rebuild of stored messages into nodes.

import { defaultProps, mapContent, textField, type Props } from './contentMapper';
import type { DocumentState } from './documentState';
import { newId, type AttachmentRecord, type CanvasNode, type ContextChunk, type ParsedComponent, type ThinkingStep } from './types';

// --- Thinking steps of the intake ------------------------------------------

export function toolSummary(content: unknown): string {
  const text = String(content ?? '')
    .replace(/<[^>]*>/g, '')
    .replace(/[#*_~`>\-[\]()!]/g, '')
    .replace(/\s+/g, ' ')
    .trim();
  const chars = Array.from(text);
  return chars.length > 120 ? `${chars.slice(0, 120).join('')}…` : text;
}

export function toolCallStep(toolCallId: string, toolName: string, now = Date.now()): ThinkingStep {
  return { id: `tool-call-${toolCallId}`, text: `🔧 Calling ${toolName}...`, timestamp: now };
}

export function toolResultStep(toolCallId: string, name: string, success: boolean, content: unknown, now = Date.now()): ThinkingStep {
  return {
    id: `tool-result-${toolCallId}`,
    text: success ? `✅ ${name}: ${toolSummary(content)}` : `❌ ${name} failed`,
    timestamp: now,
  };
}

const ANTHROPIC_MEDIA = /media_type.*should be.*application\/pdf|document\.source\.base64\.media_type/i;

/** The message a user sees for a stream error. */
export function friendlyMessage(message: string): string {
  return ANTHROPIC_MEDIA.test(message)
    ? 'Attachments to Anthropic models will be available in Kestrin soon. For now, try using a Gemini or OpenAI model with attachments.'
    : message;
}

// --- Answer accumulator ------------------------------------------------------

export interface AccumulatedAnswer {
  rawContent: string;
  l3Content: string;
  sectionCount: number;
  componentCount: number;
  durationMs: number;
}

/** The stored answer document of a list of section components, numbered across the answer. */
export function l3Document(sections: Map<number, ParsedComponent[]>): string {
  const nodes: Record<string, unknown>[] = [];
  for (const index of [...sections.keys()].sort((a, b) => a - b)) {
    for (const component of sections.get(index) ?? []) {
      const node: Record<string, unknown> = { id: `node-${nodes.length}`, type: component.componentType };
      if (component.props !== undefined) node.props = component.props;
      if (component.content !== undefined) node.content = component.content;
      nodes.push(node);
    }
  }
  return JSON.stringify({ version: 1, nodes });
}

export class AnswerAccumulator {
  #raw = '';
  #sections = new Map<number, ParsedComponent[]>();
  #start = 0;
  #active = false;
  #completed = false;
  readonly #now: () => number;

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  start(): void {
    this.#raw = '';
    this.#sections = new Map();
    this.#start = this.#now();
    this.#active = true;
    this.#completed = false;
  }

  appendContent(text: string): void {
    if (this.#active) this.#raw += text;
  }

  addSectionComponents(index: number, components: ParsedComponent[]): void {
    if (this.#active) this.#sections.set(index, components);
  }

  getRawContent(): string {
    return this.#raw;
  }

  getContentLength(): number {
    return this.#raw.length;
  }

  complete(): AccumulatedAnswer {
    let componentCount = 0;
    for (const list of this.#sections.values()) componentCount += list.length;
    const result = {
      rawContent: this.#raw,
      l3Content: l3Document(this.#sections),
      sectionCount: this.#sections.size,
      componentCount,
      durationMs: this.#now() - this.#start,
    };
    this.#active = false;
    this.#completed = true;
    return result;
  }

  fail(): void {
    this.#raw = '';
    this.#sections = new Map();
    this.#active = false;
  }

  reset(): void {
    this.fail();
    this.#start = 0;
    this.#completed = false;
  }

  isActive(): boolean {
    return this.#active;
  }

  isComplete(): boolean {
    return this.#completed;
  }
}

/** True when an answer holds nothing worth storing: no text and no component. */
export function isEmptyAnswer(answer: Pick<AccumulatedAnswer, 'rawContent' | 'componentCount'>): boolean {
  return answer.rawContent.trim() === '' && answer.componentCount === 0;
}

// --- Building the document from events ---------------------------------------

export interface ThinkingSink {
  addThinkingStep(step: ThinkingStep): void;
  clearThinkingSteps(): void;
  hasThinkingSteps(): boolean;
}

const SEPARATOR = /\n*===\n*/;

/** The building state of one stream, and the event rules that change the document. */
export class AnswerBuilder {
  readonly sections = new Map<number, string>();
  readonly live = new Set<number>();
  buffer = '';
  nextIndex = 0;
  readonly #doc: DocumentState;
  readonly #thinking: ThinkingSink;
  readonly #now: () => number;

  constructor(doc: DocumentState, thinking: ThinkingSink, now: () => number = Date.now) {
    this.#doc = doc;
    this.#thinking = thinking;
    this.#now = now;
  }

  onThought(step: ThinkingStep): void {
    this.#thinking.addThinkingStep(step);
  }

  onContent(text: string): void {
    if (this.#thinking.hasThinkingSteps()) this.#thinking.clearThinkingSteps();
    this.buffer += text;
    for (let match = SEPARATOR.exec(this.buffer); match; match = SEPARATOR.exec(this.buffer)) {
      const part = this.buffer.slice(0, match.index).trim();
      this.buffer = this.buffer.slice(match.index + match[0].length);
      if (part === '') continue;
      if (!this.live.has(this.nextIndex)) this.#writeSection(this.nextIndex, part);
      this.nextIndex += 1;
    }
    const rest = this.buffer.trim();
    if (rest !== '' && !this.live.has(this.nextIndex)) this.#writeSection(this.nextIndex, rest);
  }

  onSectionStart(index: number): void {
    if (!this.#nodeOf(index)) this.#placeholder(index, '');
  }

  onContentStart(index: number, componentType: string, props: unknown): void {
    this.live.add(index);
    const node = this.#nodeOf(index);
    if (!node) return;
    const given = props && typeof props === 'object' && !Array.isArray(props) ? (props as Props) : {};
    const fresh: Props = { ...defaultProps(componentType), ...given, [textField(componentType)]: '' };
    this.#doc.updateNode(node.id, (old) => ({ ...old, type: componentType, props: fresh, updatedAt: this.#now() }));
  }

  onContentChunk(index: number, chunk: string): void {
    const node = this.#nodeOf(index);
    if (!node) return;
    const field = textField(node.type);
    this.#doc.updateNode(node.id, (old) => {
      const current = typeof old.props[field] === 'string' ? (old.props[field] as string) : '';
      return { ...old, props: { ...old.props, [field]: current + chunk }, updatedAt: this.#now() };
    });
  }

  onSectionComplete(index: number, components: ParsedComponent[]): void {
    this.live.add(index);
    const now = this.#now();
    const finals = (Array.isArray(components) ? components : []).map((component) => {
      const props = mapContent(component.componentType, component.props, component.content);
      delete props._isStreaming;
      delete props._isL2Streaming;
      return { type: component.componentType, props };
    });
    const node = this.#nodeOf(index);
    const made = () => finals.map((final): CanvasNode => ({ id: newId(), type: final.type, props: final.props, createdAt: now, updatedAt: now }));
    if (node) {
      this.sections.delete(index);
      if (finals.length === 1) {
        this.#doc.updateNode(node.id, (old) => ({ ...old, type: finals[0].type, props: finals[0].props, updatedAt: now }));
      } else {
        this.#doc.replaceNode(node.id, made());
      }
    } else {
      this.sections.delete(index);
      if (finals.length > 0) this.#doc.setNodes([...this.#doc.nodes, ...made()]);
    }
  }

  /** The node that shows a section, when it is still in the document. */
  #nodeOf(index: number): CanvasNode | undefined {
    const id = this.sections.get(index);
    return id === undefined ? undefined : this.#doc.nodes.find((node) => node.id === id);
  }

  #writeSection(index: number, text: string): void {
    const node = this.#nodeOf(index);
    if (node) this.#doc.updateNode(node.id, (old) => ({ ...old, props: { ...old.props, content: text }, updatedAt: this.#now() }));
    else this.#placeholder(index, text);
  }

  #placeholder(index: number, content: string): void {
    const now = this.#now();
    const id = newId();
    this.sections.set(index, id);
    this.#doc.append({ id, type: 'smart_text', props: { content, spacing: 'md', _isStreaming: true, _sectionIndex: index }, createdAt: now, updatedAt: now });
  }
}

// --- Loading a stored conversation ------------------------------------------

export interface LoadedMessage {
  id?: string;
  role: 'user' | 'assistant';
  content: string;
  l3Content?: string | null;
  sequenceNum?: number;
  attachments?: AttachmentRecord[];
  contextChunks?: ContextChunk[];
  isImportant?: boolean;
  /** When the message was stored (ms since the epoch); 0 or absent when unknown. */
  timestamp?: number;
}

function storedNodes(text: string): unknown[] {
  const value: unknown = JSON.parse(text);
  if (Array.isArray(value)) return value;
  if (value && typeof value === 'object' && Array.isArray((value as { nodes?: unknown }).nodes)) return (value as { nodes: unknown[] }).nodes;
  return [];
}

/**
 * The nodes of a stored conversation's messages, in order. Each node carries
 * the time its message was stored; `now` stands in only where that is unknown.
 */
export function nodesFromMessages(messages: LoadedMessage[], now: number = Date.now()): CanvasNode[] {
  const nodes: CanvasNode[] = [];
  const storedAt = (message: LoadedMessage) => (typeof message.timestamp === 'number' && Number.isFinite(message.timestamp) && message.timestamp > 0 ? message.timestamp : now);
  const textNode = (message: LoadedMessage): CanvasNode => ({
    id: message.id ?? newId(),
    type: 'smart_text',
    props: { content: message.content, spacing: 'md' },
    createdAt: storedAt(message),
    updatedAt: storedAt(message),
  });
  for (const message of messages) {
    const at = storedAt(message);
    if (message.role === 'user') {
      const props: Props = { content: message.content, timestamp: at, spacing: 'md' };
      if (message.attachments?.length) props.attachments = message.attachments;
      if (message.contextChunks?.length) props.contextChunks = message.contextChunks;
      if (message.isImportant) props.isImportant = true;
      props._messageId = message.id;
      props._sequenceNum = message.sequenceNum;
      nodes.push({ id: message.id ?? newId(), type: 'user_prompt', props, createdAt: at, updatedAt: at });
      continue;
    }
    if (!message.l3Content) {
      nodes.push(textNode(message));
      continue;
    }
    let stored: unknown[];
    try {
      stored = storedNodes(message.l3Content);
    } catch (error) {
      console.warn('[QuorvelProvider] Failed to parse L3 content, falling back to raw content:', error);
      nodes.push(textNode(message));
      continue;
    }
    // A document without nodes (an answer that never had its sections
    // completed) shows its stored text rather than nothing.
    const built = stored.filter((entry): entry is Record<string, unknown> => !!entry && typeof entry === 'object');
    if (built.length === 0) {
      if (message.content.trim() !== '') nodes.push(textNode(message));
      continue;
    }
    for (const entry of built) {
      const type = typeof entry.type === 'string' ? entry.type : typeof entry.componentType === 'string' ? entry.componentType : 'smart_text';
      nodes.push({
        id: typeof entry.id === 'string' ? entry.id : newId(),
        type,
        props: mapContent(type, entry.props, entry.content),
        createdAt: at,
        updatedAt: at,
      });
    }
  }
  return nodes;
}
