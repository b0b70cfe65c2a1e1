import type { ReactNode } from 'react';

/** One setting: heading and line on the left, the control on the right, an optional detail and message under the line. */
export function SettingRow({
  title,
  line,
  children,
  message,
  messageKind = 'error',
  detail,
}: {
  title: string;
  line: string;
  children: ReactNode;
  /** More about the setting, under the line. */
  detail?: ReactNode;
  message?: string | null;
  messageKind?: 'error' | 'warning' | 'success';
}) {
  return (
    <div className="flex items-start justify-between gap-6 border-b border-border py-4 last:border-b-0">
      <div className="min-w-0">
        <h3 className="text-sm font-medium">{title}</h3>
        <p className="text-sm text-muted-foreground">{line}</p>
        {detail}
        {message && (
          <p
            role={messageKind === 'error' ? 'alert' : 'status'}
            className={`mt-1 text-sm ${messageKind === 'error' ? 'text-destructive' : messageKind === 'warning' ? 'text-warning' : 'text-success'}`}
          >
            {message}
          </p>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}
