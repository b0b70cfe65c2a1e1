// The canvas document: one flat, ordered list of component nodes.

import type { Props } from './contentMapper';

export interface CanvasNode {
  id: string;
  type: string;
  props: Props;
  createdAt: number;
  updatedAt: number;
}

export interface ThinkingStep {
  id: string;
  text: string;
  timestamp: number;
}

/** One component of a completed section, as the stream delivers it. */
export interface ParsedComponent {
  componentType: string;
  props?: Props;
  content?: string;
}

export interface ContextChunk {
  id: string;
  type?: string;
  title?: string;
  content?: string;
  source?: string;
  appName?: string;
  relevance?: number;
  timestamp?: number;
}

export interface AttachmentRecord {
  id: string;
  originalFilename?: string;
  mimeType?: string;
  sizeBytes?: number;
  fileType?: string;
  [extra: string]: unknown;
}

export const DOCUMENT_ID = '00000000-0000-0000-0000-000000000001';

/** Keys the builder keeps in props while a node is being built. */
export const BUILDING_KEYS = ['_isStreaming', '_isL2Streaming', '_sectionIndex', '_isL1Placeholder', '_jobIndex'] as const;

export function newId(): string {
  return crypto.randomUUID();
}
