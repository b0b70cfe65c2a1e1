import { describe, expect, it } from 'vitest';
import { RetrievalWarmupHolder } from './RetrievalWarmup';

function service(startMs = 20) {
  const calls: string[] = [];
  let release: (() => void) | undefined;
  const call = async (cmd: string) => {
    calls.push(cmd);
    if (cmd === 'start_tessel_sidecar') await new Promise<void>((resolve) => (release = resolve));
    if (cmd === 'tessel_sidecar_status') return { running: false, idle_seconds: 0 } as never;
    return null as never;
  };
  return { calls, call, finishStart: () => setTimeout(() => release?.(), startMs) };
}

describe('retrieval warm-up', () => {
  it('ten keystrokes while stopped start the service once; later ones report activity; after an idle stop the next one starts it again', async () => {
    const s = service();
    const holder = new RetrievalWarmupHolder(s.call);
    for (let i = 0; i < 10; i += 1) holder.onInputActivity();
    expect(s.calls).toEqual(['start_tessel_sidecar']);
    s.finishStart();
    await expect.poll(() => holder.state.isRunning).toBe(true);
    holder.onInputActivity();
    holder.onInputActivity();
    expect(s.calls).toEqual(['start_tessel_sidecar', 'on_tessel_activity', 'on_tessel_activity']);
    holder.stopped({ reason: 'idle_timeout' });
    holder.onInputActivity();
    expect(s.calls.filter((c) => c === 'start_tessel_sidecar')).toHaveLength(2);
  });

  it('a failed start is remembered and the next input tries again', async () => {
    let attempts = 0;
    const holder = new RetrievalWarmupHolder(async (cmd) => {
      if (cmd === 'start_tessel_sidecar' && ++attempts === 1) throw 'socket missing';
      return null as never;
    });
    await holder.start();
    expect(holder.state).toMatchObject({ isRunning: false, isConnecting: false, error: 'socket missing' });
    holder.onInputActivity();
    await expect.poll(() => holder.state.isRunning).toBe(true);
    expect(holder.state.error).toBeNull();
  });
});
