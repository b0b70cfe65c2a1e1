// Where the canvas document is saved: the desktop program's stored documents
// inside the shell, the web view's local storage in a plain browser. The form
// is chosen once per page.

import { invoke, isDesktop } from '../../bridge/native';
import { guardedStorage, readJson, type KeyValueStorage } from '../../lib/storage';
import type { CanvasNode } from './types';

export interface CanvasDocument {
  id: string;
  title: string;
  nodes: CanvasNode[];
  createdAt: number;
  updatedAt: number;
}

export interface DocumentStorage {
  load(id: string): Promise<CanvasDocument | null>;
  save(document: CanvasDocument): Promise<void>;
  delete(id: string): Promise<void>;
  list(): Promise<string[]>;
  clear(): Promise<void>;
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export function shellDocumentStorage(call: Invoke = invoke): DocumentStorage {
  const storage: DocumentStorage = {
    async load(id) {
      try {
        return (await call<CanvasDocument | null>('storage_load', { id })) ?? null;
      } catch {
        return null;
      }
    },
    async save(document) {
      await call('storage_save', { document });
    },
    async delete(id) {
      await call('storage_delete', { id });
    },
    async list() {
      return (await call<string[]>('storage_list')) ?? [];
    },
    async clear() {
      for (const id of await storage.list()) await storage.delete(id);
    },
  };
  return storage;
}

const INDEX_KEY = 'canvas:index';
const docKey = (id: string) => `canvas:doc:${id}`;

export function browserDocumentStorage(storage: KeyValueStorage = guardedStorage()): DocumentStorage {
  const index = (): string[] => {
    const value = readJson(storage, INDEX_KEY);
    return Array.isArray(value) ? value.filter((id): id is string => typeof id === 'string') : [];
  };
  return {
    async load(id) {
      const value = readJson(storage, docKey(id));
      return value && typeof value === 'object' ? (value as CanvasDocument) : null;
    },
    async save(document) {
      storage.setItem(docKey(document.id), JSON.stringify(document));
      const ids = index();
      if (!ids.includes(document.id)) storage.setItem(INDEX_KEY, JSON.stringify([...ids, document.id]));
    },
    async delete(id) {
      storage.removeItem(docKey(id));
      storage.setItem(INDEX_KEY, JSON.stringify(index().filter((other) => other !== id)));
    },
    async list() {
      return index();
    },
    async clear() {
      for (const id of index()) storage.removeItem(docKey(id));
      storage.removeItem(INDEX_KEY);
    },
  };
}

let chosen: DocumentStorage | undefined;

export function getDocumentStorage(): DocumentStorage {
  if (!chosen) {
    const desktop = isDesktop();
    console.log(`[Adapters] Canvas document stored ${desktop ? 'by the desktop program' : 'in local storage'}`);
    chosen = desktop ? shellDocumentStorage() : browserDocumentStorage();
  }
  return chosen;
}
