import { useToastStore } from '../stores/toastStore';

export function ToastArea() {
  const toasts = useToastStore((s) => s.toasts);
  const dismiss = useToastStore((s) => s.dismiss);
  if (toasts.length === 0) return null;
  return (
    <div aria-live="polite" className="flex flex-col items-end gap-2">
      {toasts.map((toast) => (
        <div
          key={toast.id}
          role="status"
          onClick={() => dismiss(toast.id)}
          className={`pointer-events-auto rounded-md border px-4 py-2 text-sm shadow-md ${
            toast.kind === 'error' ? 'border-destructive bg-destructive text-destructive-foreground' : 'border-border bg-card text-card-foreground'
          }`}
        >
          {toast.message}
        </div>
      ))}
    </div>
  );
}
