// What this desktop session allows Kestrin, as the permission probe words
// it: the session, window pictures, reading other applications' text and
// the chat shortcut. Where window pictures are not allowed yet, the probe is
// also the request (the desktop may ask the user to share the screen): it is
// asked again every 2 s until they are, so the words follow the answer.

import { useEffect, useState } from 'react';
import { invoke, isDesktop } from '../../../bridge/native';

export interface SessionWords {
  session: string;
  pictures: string;
  accessibility: string;
  shortcut: string;
}

const LINES: { key: keyof SessionWords; label: string }[] = [
  { key: 'session', label: 'This desktop' },
  { key: 'pictures', label: 'Window pictures' },
  { key: 'accessibility', label: 'Text of other apps' },
  { key: 'shortcut', label: 'Chat shortcut' },
];

/** How often the probe is asked again while window pictures are not allowed. */
export const RECHECK_MS = 2000;

export function SessionSummary() {
  const [words, setWords] = useState<SessionWords | null>(null);

  useEffect(() => {
    if (!isDesktop()) return;
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = () => {
      invoke<{ screenRecording?: boolean; session?: SessionWords }>('check_os_permissions')
        .then((answer) => {
          if (!live) return;
          if (answer?.session) setWords(answer.session);
          if (answer?.session && answer.screenRecording === false) timer = setTimeout(check, RECHECK_MS);
        })
        .catch((failure) => console.error('[Settings] Failed to learn what this desktop allows:', failure));
    };
    check();
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, []);

  if (!words) return null;
  return (
    <section data-testid="session-summary" className="mb-4 rounded-lg border border-border p-3">
      <h3 className="pb-2 text-sm font-medium">What this desktop allows</h3>
      <dl className="grid grid-cols-[max-content_1fr] gap-x-4 gap-y-1 text-sm">
        {LINES.map(({ key, label }) => (
          <div key={key} className="contents">
            <dt className="text-muted-foreground">{label}</dt>
            <dd>{words[key]}</dd>
          </div>
        ))}
      </dl>
    </section>
  );
}
