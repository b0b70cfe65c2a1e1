import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeNative, type FakeNative } from '../../test/helpers';
import { RECHECK_MS, SessionSummary } from './sections/SessionSummary';

let fake: FakeNative | undefined;
afterEach(() => {
  fake?.remove();
  fake = undefined;
  vi.useRealTimers();
});

const words = {
  session: 'A GNOME desktop on Wayland.',
  pictures: 'The desktop asks you once to share your screen; Kestrin then takes window pictures through that share.',
  accessibility: 'Turn on the desktop’s accessibility service.',
  shortcut: 'This desktop lets no application take a shortcut: add it in Settings, Keyboard, Custom Shortcuts.',
};

describe('what this desktop allows', () => {
  it('says each of the probe’s sentences under its own heading', async () => {
    fake = installFakeNative({ check_os_permissions: () => ({ accessibility: false, screenRecording: true, session: words }) });
    render(<SessionSummary />);
    const summary = await screen.findByTestId('session-summary');
    const rows = [...summary.querySelectorAll('dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
    expect(rows).toEqual([
      ['This desktop', words.session],
      ['Window pictures', words.pictures],
      ['Text of other apps', words.accessibility],
      ['Chat shortcut', words.shortcut],
    ]);
  });

  it('while window pictures are not allowed, asks again until the user’s answer to the desktop shows, then stops', async () => {
    vi.useFakeTimers();
    const asking = { ...words, pictures: 'The desktop asks you to share your screen.' };
    const shared = { ...words, pictures: 'You shared your screen once.' };
    const answers = [
      { accessibility: true, screenRecording: false, session: asking },
      { accessibility: true, screenRecording: false, session: asking },
      { accessibility: true, screenRecording: true, session: shared },
    ];
    fake = installFakeNative({ check_os_permissions: () => answers.shift() ?? answers[answers.length - 1] });
    const probes = () => fake!.calls.filter((c) => c.cmd === 'check_os_permissions').length;
    render(<SessionSummary />);
    await act(async () => {});
    expect(screen.getByText(asking.pictures)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(RECHECK_MS));
    expect(probes()).toBe(2);
    await act(() => vi.advanceTimersByTimeAsync(RECHECK_MS));
    expect(screen.getByText(shared.pictures)).toBeTruthy();
    expect(screen.queryByText(asking.pictures)).toBeNull();
    // Allowed: nothing more to follow.
    await act(() => vi.advanceTimersByTimeAsync(RECHECK_MS * 3));
    expect(probes()).toBe(3);
  });

  it.each([
    ['an answer without the session', () => ({ accessibility: true, screenRecording: true })],
    [
      'a failed probe',
      () => {
        throw new Error('no bus');
      },
    ],
  ])('shows nothing for %s', async (_name, answer) => {
    fake = installFakeNative({ check_os_permissions: answer });
    render(<SessionSummary />);
    await waitFor(() => expect(fake!.calls.some((c) => c.cmd === 'check_os_permissions')).toBe(true));
    // The answer's promise settles before anything could be drawn.
    await act(async () => {});
    expect(screen.queryByTestId('session-summary')).toBeNull();
  });
});
