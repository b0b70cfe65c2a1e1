// The messages pages raise through the toast store, each shown for the
// store's time unless the user holds it (pointer or focus) or dismisses it.

import { TOAST_DURATION_MS, useToastStore } from '../stores/toastStore';
import { Toast, ToastDescription, ToastTitle } from '../ui/Toast';

export function ToastArea() {
  const toasts = useToastStore((s) => s.toasts);
  const dismiss = useToastStore((s) => s.dismiss);
  return toasts.map((toast) => (
    <Toast
      key={toast.id}
      open={toast.open}
      onOpenChange={(open) => {
        if (!open) dismiss(toast.id);
      }}
      duration={TOAST_DURATION_MS}
      urgent={toast.kind === 'error'}
      dismissOnClick
      testId="toast"
      className={`rounded-md border px-4 py-2 text-sm shadow-md ${
        toast.kind === 'error' ? 'border-destructive bg-destructive text-destructive-foreground' : 'border-border bg-card text-card-foreground'
      }`}
    >
      <ToastTitle className="font-medium">{toast.title}</ToastTitle>
      {/* A space between the two, so that they are read out as two phrases. */}
      {toast.description && ' '}
      {toast.description && <ToastDescription className="mt-0.5">{toast.description}</ToastDescription>}
    </Toast>
  ));
}
