// The request switches of the chat: the draft attachments of the prompt
// input, the web-context switch (not kept across restarts) and the MCP switch
// (kept in local storage; no control turns it on).

import { create } from 'zustand';
import type { AttachmentRecord } from '../types';
import { guardedStorage, readJson } from '../../../lib/storage';

export interface DraftAttachmentState {
  draftAttachments: AttachmentRecord[];
  addDraftAttachment(record: AttachmentRecord): void;
  removeDraftAttachment(id: string): void;
  clearDraftAttachments(): void;
}

export const useDraftAttachments = create<DraftAttachmentState>()((set, get) => ({
  draftAttachments: [],
  addDraftAttachment(record) {
    if (get().draftAttachments.some((draft) => draft.id === record.id)) {
      console.warn('[AttachmentStore] Duplicate attachment prevented:', record.id);
      return;
    }
    set({ draftAttachments: [...get().draftAttachments, record] });
  },
  removeDraftAttachment(id) {
    set({ draftAttachments: get().draftAttachments.filter((draft) => draft.id !== id) });
  },
  clearDraftAttachments() {
    set({ draftAttachments: [] });
  },
}));

export interface WebContextState {
  enabled: boolean;
  toggle(): void;
  setEnabled(enabled: boolean): void;
  getWebContext(urls: string[]): { enabled: true; urls?: string[] } | undefined;
}

export const useWebContext = create<WebContextState>()((set, get) => ({
  enabled: false,
  toggle: () => set({ enabled: !get().enabled }),
  setEnabled: (enabled) => set({ enabled }),
  getWebContext(urls) {
    if (!get().enabled) return undefined;
    return urls.length > 0 ? { enabled: true, urls } : { enabled: true };
  },
}));

export const MCP_MODE_KEY = 'kestrin-mcp-mode';
const mcpStorage = guardedStorage();

function storedMcp(): boolean {
  const value = readJson(mcpStorage, MCP_MODE_KEY) as { state?: { enabled?: unknown } } | boolean | undefined;
  if (typeof value === 'boolean') return value;
  return value?.state?.enabled === true;
}

export interface McpModeState {
  enabled: boolean;
  setEnabled(enabled: boolean): void;
  toggle(): void;
}

export const useMcpMode = create<McpModeState>()((set, get) => {
  const change = (enabled: boolean) => {
    set({ enabled });
    mcpStorage.setItem(MCP_MODE_KEY, JSON.stringify({ state: { enabled }, version: 0 }));
  };
  return { enabled: storedMcp(), setEnabled: change, toggle: () => change(!get().enabled) };
});

/** The web addresses of a prompt, in order, each once. */
export function promptUrls(prompt: string): string[] {
  const found = prompt.match(/https?:\/\/[^\s<>"')\]]+/gi) ?? [];
  return [...new Set(found)];
}
