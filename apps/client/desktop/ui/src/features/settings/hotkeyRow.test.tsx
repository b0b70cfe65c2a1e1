import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeNative, type FakeNative } from '../../test/helpers';
import { HotkeyRow } from './sections/HotkeyRow';

let fake: FakeNative | undefined;
afterEach(() => {
  fake?.remove();
  fake = undefined;
});

const session =
  (path: string, extra: Record<string, unknown> = {}) =>
  () => ({
    path,
    desktop: '',
    command: '/usr/bin/kestrin --chat',
    canAddToDesktop: false,
    ...extra,
  });

describe('the chat shortcut on this desktop', () => {
  it('where the program takes the key itself, nothing more is said', async () => {
    fake = installFakeNative({ 'plugin:global-shortcut|session': session('grab') });
    render(<HotkeyRow />);
    await waitFor(() => expect(fake!.calls.some((c) => c.cmd === 'plugin:global-shortcut|session')).toBe(true));
    expect(screen.queryByTestId('hotkey-session')).toBeNull();
  });

  it('through the portal, the desktop asks the user', async () => {
    fake = installFakeNative({ 'plugin:global-shortcut|session': session('portal', { desktop: 'KDE' }) });
    render(<HotkeyRow />);
    expect((await screen.findByTestId('hotkey-session')).textContent).toContain('Your desktop sets this shortcut for Kestrin');
    expect(screen.queryByRole('button', { name: 'Add it for me' })).toBeNull();
  });

  it('where only the user can bind it, the command to bind is shown, and GNOME can be asked to add it', async () => {
    const added: unknown[] = [];
    fake = installFakeNative({
      hotkey_get_current: () => 'Alt+Shift+K',
      'plugin:global-shortcut|session': session('desktop', { desktop: 'ubuntu:GNOME', command: "'/opt/my apps/kestrin' --chat", canAddToDesktop: true }),
      'plugin:global-shortcut|add_to_desktop': (args) => {
        added.push(args);
        return null;
      },
    });
    render(<HotkeyRow />);
    const detail = await screen.findByTestId('hotkey-session');
    expect(detail.textContent).toContain("add a custom shortcut in GNOME's keyboard settings that runs this command:");
    expect(screen.getByText("'/opt/my apps/kestrin' --chat")).toBeTruthy();
    await waitFor(() => expect(screen.getAllByTestId('hotkey-keys')[0].textContent).toContain('K'));
    fireEvent.click(screen.getByRole('button', { name: 'Add it for me' }));
    expect((await screen.findByRole('status')).textContent).toContain('opens the chat');
    expect(added).toEqual([{ shortcut: 'Alt+Shift+K' }]);
  });

  it('elsewhere the same words without the button, and a refusal is shown', async () => {
    fake = installFakeNative({
      'plugin:global-shortcut|session': session('desktop', { desktop: 'sway' }),
    });
    render(<HotkeyRow />);
    expect((await screen.findByTestId('hotkey-session')).textContent).toContain("sway's keyboard settings");
    expect(screen.queryByRole('button', { name: 'Add it for me' })).toBeNull();

    fake.remove();
    fake = installFakeNative({
      'plugin:global-shortcut|session': session('desktop', { desktop: 'GNOME', canAddToDesktop: true }),
      'plugin:global-shortcut|add_to_desktop': () => {
        throw "GNOME's settings did not take the custom shortcut";
      },
    });
    render(<HotkeyRow />);
    fireEvent.click(await screen.findByRole('button', { name: 'Add it for me' }));
    expect((await screen.findByRole('alert')).textContent).toBe("GNOME's settings did not take the custom shortcut");
  });
});
