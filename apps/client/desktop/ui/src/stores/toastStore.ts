// Short messages that pages raise; the frame's toast area shows them. A
// message has a title and, optionally, a line that says more.

import { create } from 'zustand';

export type ToastKind = 'info' | 'success' | 'error';

export interface Toast {
  id: number;
  title: string;
  description?: string;
  kind: ToastKind;
  /** False once it was dismissed or its time ran out, while it fades away. */
  open: boolean;
}

export const TOAST_DURATION_MS = 4000;
/** How long a dismissed message stays listed: past its fade, never for good. */
export const TOAST_LEAVE_MS = 1000;

interface ToastState {
  toasts: Toast[];
  show(title: string, options?: ToastOptions): number;
  /** Starts the message's leaving; it is dropped from the list once it has faded. */
  dismiss(id: number): void;
  remove(id: number): void;
}

export interface ToastOptions {
  description?: string;
  kind?: ToastKind;
}

let nextId = 1;

export const useToastStore = create<ToastState>()((set, get) => ({
  toasts: [],
  show(title, { description, kind = 'info' } = {}) {
    const id = nextId++;
    set((state) => ({ toasts: [...state.toasts, { id, title, description, kind, open: true }] }));
    return id;
  },
  dismiss(id) {
    set((state) => ({ toasts: state.toasts.map((toast) => (toast.id === id ? { ...toast, open: false } : toast)) }));
    setTimeout(() => get().remove(id), TOAST_LEAVE_MS);
  },
  remove(id) {
    set((state) => ({ toasts: state.toasts.filter((toast) => toast.id !== id) }));
  },
}));

export function showToast(title: string, options?: ToastOptions): number {
  return useToastStore.getState().show(title, options);
}
