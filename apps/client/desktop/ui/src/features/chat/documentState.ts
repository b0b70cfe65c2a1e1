// The canvas's node list. Every change replaces the list as a whole, tells the
// subscribers and saves the whole document (not awaited; a failed save is not
// reported).

import { COMPONENT_TYPES, defaultProps, type Props } from './contentMapper';
import type { CanvasDocument, DocumentStorage } from './documentStorage';
import { BUILDING_KEYS, DOCUMENT_ID, newId, type CanvasNode } from './types';

type Listener = (nodes: CanvasNode[]) => void;

export type Operation =
  | { op: 'append'; component: string; props: Props }
  | { op: 'replace'; targetId: string; component: string; props: Props }
  | { op: 'update'; targetId: string; patch: Props }
  | { op: 'toast'; intent: 'info' | 'warning'; message: string };

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const isObject = (value: unknown): value is Props => typeof value === 'object' && value !== null && !Array.isArray(value);

function validated(component: unknown, props: unknown): Props | null {
  if (typeof component !== 'string' || !(COMPONENT_TYPES as readonly string[]).includes(component) || !isObject(props)) return null;
  return { ...defaultProps(component), ...props };
}

export interface SnapshotNode {
  id: string;
  type: string;
  style: Record<string, string>;
  hint?: string;
  content?: Props;
}

const STYLE_VALUES: Record<string, readonly string[]> = {
  headingLevel: ['h1', 'h2', 'h3', 'h4'],
  spacing: ['none', 'xs', 'sm', 'md', 'lg', 'xl', '2xl'],
  padding: ['none', 'sm', 'md', 'lg', 'xl'],
  textSize: ['sm', 'base', 'lg', 'xl'],
  intent: ['default', 'info', 'success', 'warning', 'destructive'],
};

function hintOf(props: Props): string | undefined {
  let hint: string | undefined;
  if (typeof props.title === 'string' && props.title !== '') hint = props.title;
  else if (typeof props.content === 'string' && props.content !== '') hint = props.content.split('\n')[0];
  else if (Array.isArray(props.sections) && isObject(props.sections[0]) && typeof props.sections[0].title === 'string') {
    hint = props.sections[0].title;
  }
  return hint === undefined ? undefined : Array.from(hint).slice(0, 50).join('');
}

export function withoutBuildingKeys(props: Props): Props {
  const copy = { ...props };
  for (const key of BUILDING_KEYS) delete copy[key];
  return copy;
}

export class DocumentState {
  #nodes: CanvasNode[] = [];
  #listeners = new Set<Listener>();
  readonly #storage: DocumentStorage | undefined;
  readonly #now: () => number;

  constructor(storage?: DocumentStorage, now: () => number = Date.now) {
    this.#storage = storage;
    this.#now = now;
  }

  get nodes(): CanvasNode[] {
    return this.#nodes;
  }

  getNodesRef(): CanvasNode[] {
    return this.#nodes;
  }

  subscribe(listener: Listener): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  setNodes(nodes: CanvasNode[]): void {
    this.#nodes = [...nodes];
    for (const listener of [...this.#listeners]) listener(this.#nodes);
    this.#save();
  }

  clear(): void {
    this.setNodes([]);
  }

  append(node: CanvasNode): void {
    this.setNodes([...this.#nodes, node]);
  }

  /** Replaces a node by what `change` makes of it; an id not in the list changes nothing. */
  updateNode(id: string, change: (node: CanvasNode) => CanvasNode): boolean {
    const index = this.#nodes.findIndex((node) => node.id === id);
    if (index < 0) return false;
    const next = [...this.#nodes];
    next[index] = change(this.#nodes[index]);
    this.setNodes(next);
    return true;
  }

  /** Puts a list of nodes in one node's place. */
  replaceNode(id: string, replacement: CanvasNode[]): boolean {
    const index = this.#nodes.findIndex((node) => node.id === id);
    if (index < 0) return false;
    this.setNodes([...this.#nodes.slice(0, index), ...replacement, ...this.#nodes.slice(index + 1)]);
    return true;
  }

  updateNodeProps(id: string, patch: Props): boolean {
    return this.updateNode(id, (node) => ({ ...node, props: { ...node.props, ...patch }, updatedAt: this.#now() }));
  }

  applyOperation(operation: unknown): void {
    if (!isObject(operation)) {
      console.warn('Invalid operation:', operation);
      return;
    }
    const now = this.#now();
    switch (operation.op) {
      case 'append': {
        const props = validated(operation.component, operation.props);
        if (!props) return void console.warn('Invalid props:', operation.props);
        this.append({ id: newId(), type: operation.component as string, props, createdAt: now, updatedAt: now });
        return;
      }
      case 'replace': {
        if (typeof operation.targetId !== 'string' || !UUID.test(operation.targetId)) break;
        const props = validated(operation.component, operation.props);
        if (!props) return void console.warn('Invalid props:', operation.props);
        this.updateNode(operation.targetId, (node) => ({ ...node, type: operation.component as string, props, updatedAt: now }));
        return;
      }
      case 'update': {
        if (typeof operation.targetId !== 'string' || !UUID.test(operation.targetId) || !isObject(operation.patch)) break;
        const node = this.#nodes.find((candidate) => candidate.id === operation.targetId);
        if (!node) return;
        const props = validated(node.type, { ...node.props, ...operation.patch });
        if (!props) return void console.warn('Invalid props:', operation.patch);
        this.updateNode(node.id, (old) => ({ ...old, props, updatedAt: now }));
        return;
      }
      case 'toast':
        if ((operation.intent === 'info' || operation.intent === 'warning') && typeof operation.message === 'string') return;
        break;
    }
    console.warn('Invalid operation:', operation);
  }

  generateSnapshot(): { documentId: string; nodes: SnapshotNode[] } {
    const last = this.#nodes.length - 3;
    return {
      documentId: DOCUMENT_ID,
      nodes: this.#nodes.map((node, index) => {
        const style: Record<string, string> = {};
        for (const [key, allowed] of Object.entries(STYLE_VALUES)) {
          const value = node.props[key];
          if (typeof value === 'string' && allowed.includes(value)) style[key] = value;
        }
        const entry: SnapshotNode = { id: node.id, type: node.type, style };
        const hint = hintOf(node.props);
        if (hint !== undefined) entry.hint = hint;
        if (index >= last) entry.content = withoutBuildingKeys(node.props);
        return entry;
      }),
    };
  }

  #save(): void {
    if (!this.#storage) return;
    const now = this.#now();
    const document: CanvasDocument = { id: DOCUMENT_ID, title: 'Untitled', nodes: this.#nodes, createdAt: now, updatedAt: now };
    try {
      this.#storage.save(document).catch(() => undefined);
    } catch {
      /* not reported */
    }
  }
}
