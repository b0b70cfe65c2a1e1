// The passing messages: the shortcut toast's timings and ways out, and the
// toast store's messages, as the frame mounts them.

import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';

type Modules = {
  toast: typeof import('../ui/Toast');
  walkthrough: typeof import('../features/walkthrough');
  store: typeof import('../stores/toastStore');
  area: typeof import('./ToastArea');
};

let modules: Modules;
let track: MockInstance;

// Each test is a fresh start of the page (the shortcut toast shows once per start).
beforeEach(async () => {
  vi.resetModules();
  vi.useFakeTimers();
  const telemetry = await import('../services/analytics/telemetry');
  track = vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
  modules = {
    toast: await import('../ui/Toast'),
    walkthrough: await import('../features/walkthrough'),
    store: await import('../stores/toastStore'),
    area: await import('./ToastArea'),
  };
});

afterEach(() => {
  vi.useRealTimers();
});

function Frame({ walkthroughCompleted = true, hotkey = true }: { walkthroughCompleted?: boolean; hotkey?: boolean }) {
  const { ToastProvider, ToastViewport } = modules.toast;
  const { HotkeyToast } = modules.walkthrough;
  const { ToastArea } = modules.area;
  return (
    <ToastProvider>
      <ToastViewport />
      {hotkey && <HotkeyToast walkthroughCompleted={walkthroughCompleted} />}
      <ToastArea />
    </ToastProvider>
  );
}

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));
const events = (name: string) => track.mock.calls.filter(([event]) => event === name);
const hotkeyToast = () => screen.queryByTestId('hotkey-toast');

describe('the shortcut toast', () => {
  it('waits for the walkthrough, then shows 1200 ms later', async () => {
    const view = render(<Frame walkthroughCompleted={false} />);
    await advance(5_000);
    expect(hotkeyToast()).toBeNull();
    view.rerender(<Frame walkthroughCompleted />);
    await advance(1_150);
    expect(hotkeyToast()).toBeNull();
    await advance(100);
    expect(hotkeyToast()?.textContent).toBe('Press Ctrl + D anytime to open Kestrin');
    expect(events('Hotkey Toast Shown')).toHaveLength(1);
  });

  it.each([
    ['its time runs out', () => advance(6_000)],
    ['it is clicked', async () => fireEvent.click(hotkeyToast()!)],
    ['Escape is pressed on it', async () => fireEvent.keyDown(hotkeyToast()!, { key: 'Escape' })],
  ])('leaves once when %s, and not again at the next mount', async (_, leave) => {
    const view = render(<Frame />);
    await advance(1_200);
    expect(hotkeyToast()).not.toBeNull();
    await advance(5_900);
    expect(hotkeyToast()).not.toBeNull();
    expect(events('Hotkey Toast Dismissed')).toHaveLength(0);
    await leave();
    await advance(400);
    expect(hotkeyToast()).toBeNull();
    expect(events('Hotkey Toast Dismissed')).toHaveLength(1);

    // The frame mounts it again (a sign-in screen came and went): not shown again.
    view.rerender(<Frame hotkey={false} />);
    view.rerender(<Frame />);
    await advance(10_000);
    expect(hotkeyToast()).toBeNull();
    expect(events('Hotkey Toast Shown')).toHaveLength(1);
    expect(events('Hotkey Toast Dismissed')).toHaveLength(1);
  });

  it('waits while a dialog is open and is counted as shown only when it appears', async () => {
    const dialog = document.createElement('div');
    dialog.setAttribute('role', 'dialog');
    document.body.append(dialog);
    render(<Frame />);
    await advance(10_000);
    expect(hotkeyToast()).toBeNull();
    expect(events('Hotkey Toast Shown')).toHaveLength(0);
    await act(async () => dialog.remove());
    await advance(10);
    expect(hotkeyToast()).not.toBeNull();
    expect(events('Hotkey Toast Shown')).toHaveLength(1);
    await advance(6_000);
    expect(hotkeyToast()).toBeNull();
    expect(events('Hotkey Toast Dismissed')).toHaveLength(1);
  });

  it('stays while the pointer rests on it and leaves after the rest of its time', async () => {
    render(<Frame />);
    await advance(1_200);
    await advance(4_000);
    const region = screen.getByRole('region', { name: 'Notifications (F8)' });
    fireEvent.pointerMove(region);
    await advance(20_000);
    expect(hotkeyToast()).not.toBeNull();
    fireEvent.pointerLeave(region);
    await advance(1_900);
    expect(hotkeyToast()).not.toBeNull();
    await advance(200);
    expect(hotkeyToast()).toBeNull();
    expect(events('Hotkey Toast Dismissed')).toHaveLength(1);
  });
});

describe('the toast store', () => {
  it('shows a title and its line, reads errors out at once and others politely, and drops each after its time', async () => {
    const { showToast, useToastStore, TOAST_DURATION_MS, TOAST_LEAVE_MS } = modules.store;
    render(<Frame hotkey={false} />);
    await act(async () => {
      showToast('Failed to delete ruleset', { description: 'An unexpected error occurred', kind: 'error' });
    });
    await advance(500);
    await act(async () => {
      showToast('Coming soon', { description: 'MCP tool-calling is coming soon.' });
    });
    await advance(50);
    expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toEqual([
      'Failed to delete ruleset An unexpected error occurred',
      'Coming soon MCP tool-calling is coming soon.',
    ]);
    const announced = (live: string) => [...document.querySelectorAll(`[role="status"][aria-live="${live}"]`)].map((element) => element.textContent);
    expect(announced('assertive')).toEqual(['Notification Failed to delete ruleset An unexpected error occurred']);
    expect(announced('polite')).toEqual(['Notification Coming soon MCP tool-calling is coming soon.']);

    // The first leaves when its time is up, the second half a second later.
    await advance(TOAST_DURATION_MS - 600);
    expect(screen.getAllByTestId('toast')).toHaveLength(2);
    await advance(100);
    expect(screen.getAllByTestId('toast').map((toast) => toast.textContent)).toEqual(['Coming soon MCP tool-calling is coming soon.']);
    await advance(500);
    expect(screen.queryAllByTestId('toast')).toHaveLength(0);
    await advance(TOAST_LEAVE_MS);
    expect(useToastStore.getState().toasts).toEqual([]);
  });

  it.each([
    ['a dialog', { role: 'dialog' }],
    ['a menu', { role: 'menu' }],
    ['a popover', { 'data-radix-popper-content-wrapper': '' }],
  ])('a message raised while %s is open appears when it closes, for its whole time', async (_, attributes) => {
    const { showToast, TOAST_DURATION_MS } = modules.store;
    const layer = Object.assign(document.createElement('div'), { textContent: 'layer' });
    for (const [name, value] of Object.entries(attributes)) layer.setAttribute(name, value);
    document.body.append(layer);
    render(<Frame hotkey={false} />);
    await act(async () => {
      showToast('Saved');
    });
    await advance(TOAST_DURATION_MS + 1_000);
    expect(screen.queryAllByTestId('toast')).toHaveLength(0);
    await act(async () => layer.remove());
    await advance(TOAST_DURATION_MS - 100);
    expect(screen.getByTestId('toast').textContent).toBe('Saved');
    // Once shown, it stays when a layer opens over it.
    await act(async () => document.body.append(layer));
    await advance(50);
    expect(screen.getByTestId('toast').textContent).toBe('Saved');
    await advance(100);
    expect(screen.queryAllByTestId('toast')).toHaveLength(0);
    layer.remove();
  });

  it('a click or Escape on a message dismisses only that one', async () => {
    const { showToast } = modules.store;
    render(<Frame hotkey={false} />);
    await act(async () => {
      showToast('one');
      showToast('two');
      showToast('three');
    });
    const toast = (title: string) => screen.getAllByTestId('toast').find((element) => element.textContent === title)!;
    fireEvent.click(toast('two'));
    await advance(10);
    fireEvent.keyDown(toast('three'), { key: 'Escape' });
    await advance(10);
    expect(screen.getAllByTestId('toast').map((element) => element.textContent)).toEqual(['one']);
  });
});
