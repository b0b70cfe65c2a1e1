// Whether capture runs, extracts from an application or is paused, from the
// router's state at start and its "ingestion-status" events.

import { useCallback, useEffect, useState } from 'react';
import { invoke, listen } from '../../bridge/native';

export type WidgetState = 'idle' | 'extracting' | 'paused';

export interface WidgetStatus {
  status: WidgetState;
  activeApp: string | null;
  contentChars: number | null;
}

export interface IngestionStatus {
  status: string;
  app_name?: string | null;
  content_chars?: number | null;
}

/** The log line of one status payload. */
export function statusLine(payload: IngestionStatus, at: Date = new Date()): string {
  const app = payload.app_name || 'unknown';
  const time = at.toLocaleTimeString();
  switch (payload.status) {
    case 'focus_changed':
      return `[Widget] ${time} 🔄 Focus changed to: ${app}`;
    case 'extracting':
      return `[Widget] ${time} ⏳ Extracting from: ${app}`;
    case 'extracted':
      return `[Widget] ${time} ✅ Extracted: ${app} (${payload.content_chars ?? 0} chars)`;
    case 'idle':
      return `[Widget] ${time} 💤 Idle`;
    case 'paused':
      return `[Widget] ${time} ⏸️ Paused`;
    default:
      return `[Widget] ${time} 📡 ${payload.status}: ${app}`;
  }
}

/** The status after one payload; a focus change leaves it as it was. */
export function nextStatus(current: WidgetStatus, payload: IngestionStatus): WidgetStatus {
  if (payload.status === 'focus_changed') return current;
  const status: WidgetState = payload.status === 'extracting' || payload.status === 'extracted' ? 'extracting' : payload.status === 'paused' ? 'paused' : 'idle';
  return { status, activeApp: payload.app_name ?? null, contentChars: payload.content_chars ?? null };
}

export function useWidgetStatus() {
  const [state, setState] = useState<WidgetStatus>({ status: 'idle', activeApp: null, contentChars: null });

  useEffect(() => {
    let live = true;
    invoke<{ running: boolean; paused: boolean }>('get_router_status')
      .then((answer) => {
        if (live && answer?.paused) setState((current) => ({ ...current, status: 'paused' }));
      })
      .catch(() => console.log('[Widget] Router not available yet'));
    let stop: (() => void) | undefined;
    listen<IngestionStatus>('ingestion-status', (event) => {
      const payload = event.payload ?? { status: '' };
      console.log(statusLine(payload));
      setState((current) => nextStatus(current, payload));
    })
      .then((unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      })
      .catch(() => undefined);
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  const toggle = useCallback(async () => {
    try {
      const paused = await invoke<boolean>('toggle_router_pause');
      setState((current) => ({ ...current, status: paused ? 'paused' : 'idle', activeApp: null }));
    } catch (failure) {
      console.error('[Widget] Failed to toggle:', failure);
    }
  }, []);

  return { ...state, toggle };
}
