// Keeps the local retrieval service warm while the user types: the first sign
// of input starts it, later input resets its idle timer. Present only inside
// the desktop program; elsewhere the accessor gives null.

import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke, isDesktop, listen } from '../../../bridge/native';

export interface SidecarStatus {
  running: boolean;
  idle_seconds: number;
  sidecar?: Record<string, unknown>;
  error?: string;
}

export interface WarmupState {
  isRunning: boolean;
  isConnecting: boolean;
  lastStatus: Record<string, unknown> | null;
  error: string | null;
  idleSeconds: number;
}

export interface RetrievalWarmupApi extends WarmupState {
  start(): Promise<void>;
  stop(): Promise<void>;
  touchActivity(): Promise<void>;
  checkStatus(): Promise<SidecarStatus | null>;
  onInputActivity(): void;
}

type Call = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** The warm-up's state and operations, apart from React so they can be driven directly. */
export class RetrievalWarmupHolder {
  state: WarmupState = { isRunning: false, isConnecting: false, lastStatus: null, error: null, idleSeconds: 0 };
  // Read and written at once by every call, so a burst of keystrokes starts the service once.
  running = false;
  connecting = false;
  readonly #call: Call;
  readonly #changed: (state: WarmupState) => void;

  constructor(call: Call = invoke, changed: (state: WarmupState) => void = () => undefined) {
    this.#call = call;
    this.#changed = changed;
  }

  #set(patch: Partial<WarmupState>) {
    this.state = { ...this.state, ...patch };
    this.#changed(this.state);
  }

  async start(): Promise<void> {
    if (this.running || this.connecting) {
      console.log('[tessel-sidecar] Already running or connecting, skipping start');
      return;
    }
    console.log('[tessel-sidecar] Starting Tessel sidecar...');
    this.connecting = true;
    this.#set({ isConnecting: true, error: null });
    try {
      await this.#call('start_tessel_sidecar');
      this.running = true;
      this.connecting = false;
      this.#set({ isRunning: true, isConnecting: false });
    } catch (error) {
      this.connecting = false;
      this.#set({ isConnecting: false, error: errorText(error) });
    }
  }

  async stop(): Promise<void> {
    try {
      await this.#call('stop_tessel_sidecar');
      this.running = false;
      this.#set({ isRunning: false });
    } catch (error) {
      console.warn('[tessel-sidecar] Stop failed:', errorText(error));
    }
  }

  async touchActivity(): Promise<void> {
    if (!this.running) return;
    await this.#call('on_tessel_activity').catch(() => undefined);
  }

  async checkStatus(): Promise<SidecarStatus | null> {
    try {
      const status = await this.#call<SidecarStatus>('tessel_sidecar_status');
      this.running = status.running;
      this.#set({
        isRunning: status.running,
        idleSeconds: status.idle_seconds,
        lastStatus: status.sidecar ?? this.state.lastStatus,
        error: status.error ?? null,
      });
      return status;
    } catch (error) {
      console.warn('[tessel-sidecar] Status query failed:', errorText(error));
      return null;
    }
  }

  onInputActivity(): void {
    if (this.running) {
      void this.touchActivity();
      return;
    }
    if (this.connecting) return;
    console.log('[tessel-sidecar] User typing, starting sidecar...');
    void this.start();
  }

  started(): void {
    this.running = true;
    this.connecting = false;
    this.#set({ isRunning: true, isConnecting: false, error: null });
  }

  stopped(payload: unknown): void {
    this.running = false;
    const idle = payload && typeof payload === 'object' ? (payload as { idle_seconds?: unknown }).idle_seconds : undefined;
    this.#set({ isRunning: false, idleSeconds: typeof idle === 'number' ? idle : 0 });
  }
}

const WarmupContext = createContext<RetrievalWarmupApi | null>(null);

export function RetrievalWarmupProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<WarmupState | null>(null);
  const holder = useRef<RetrievalWarmupHolder | null>(null);
  if (!holder.current && isDesktop()) holder.current = new RetrievalWarmupHolder(invoke, setState);

  useEffect(() => {
    const current = holder.current;
    if (!current) return;
    let active = true;
    const stops: (() => void)[] = [];
    void (async () => {
      try {
        const onStart = await listen('tessel_sidecar_started', () => current.started());
        const onStop = await listen('tessel_sidecar_stopped', (event) => current.stopped(event.payload));
        if (!active) {
          onStart();
          onStop();
          return;
        }
        stops.push(onStart, onStop);
      } catch (error) {
        console.warn('[tessel-sidecar] Could not follow the service events:', errorText(error));
      }
      if (active) await current.checkStatus();
    })();
    return () => {
      active = false;
      for (const stop of stops) stop();
    };
  }, []);

  const api = useMemo<RetrievalWarmupApi | null>(() => {
    const current = holder.current;
    if (!current) return null;
    return {
      ...(state ?? current.state),
      start: () => current.start(),
      stop: () => current.stop(),
      touchActivity: () => current.touchActivity(),
      checkStatus: () => current.checkStatus(),
      onInputActivity: () => current.onInputActivity(),
    };
  }, [state]);

  return <WarmupContext.Provider value={api}>{children}</WarmupContext.Provider>;
}

/** The warm-up, or null outside the desktop program. */
export function useRetrievalWarmup(): RetrievalWarmupApi | null {
  return useContext(WarmupContext);
}
