import { act, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeNative, type FakeNative } from '../../test/helpers';
import { SessionSummary } from './sections/SessionSummary';

let fake: FakeNative | undefined;
afterEach(() => {
  fake?.remove();
  fake = undefined;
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
