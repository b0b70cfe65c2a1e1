// What the interface knows about a new version of the program: one store per
// page, shared by every user of the update hook.

import { create } from 'zustand';
import { formatBytes } from '../../lib/format';

export type UpdateState = 'idle' | 'checking' | 'available' | 'downloading' | 'ready' | 'installing' | 'error';

export interface UpdateInfo {
  version: string;
  releaseNotes?: string;
  downloadSize?: number;
}

export interface UpdateProgress {
  downloaded: number;
  total: number;
  speed: number;
  percentage: number;
}

export interface UpdateStore {
  state: UpdateState;
  updateInfo: UpdateInfo | null;
  progress: UpdateProgress | null;
  error: string | null;
  setState(state: UpdateState): void;
  setUpdateInfo(info: UpdateInfo | null): void;
  setProgress(progress: UpdateProgress | null): void;
  setError(error: string | null): void;
  reset(): void;
}

const initial = { state: 'idle' as UpdateState, updateInfo: null, progress: null, error: null };

export const useUpdateStore = create<UpdateStore>()((set) => ({
  ...initial,
  setState: (state) => set({ state }),
  setUpdateInfo: (updateInfo) => set({ updateInfo }),
  setProgress: (progress) => set({ progress }),
  setError: (error) => set({ error }),
  reset: () => set(initial),
}));

/** The store state a desktop program state name sets; null for any other payload. */
export function storeStateFor(payload: unknown): UpdateState | null {
  const names: Record<string, UpdateState> = {
    Idle: 'idle',
    Checking: 'checking',
    Available: 'available',
    Downloading: 'downloading',
    Ready: 'ready',
    Installing: 'installing',
    Error: 'error',
  };
  return typeof payload === 'string' && Object.hasOwn(names, payload) ? names[payload]! : null;
}

/** A size as the update card shows it. */
export function formatSize(bytes: number): string {
  return formatBytes(bytes, { digits: (unit) => (unit === 'GB' ? 2 : 1), largest: 'GB' });
}
