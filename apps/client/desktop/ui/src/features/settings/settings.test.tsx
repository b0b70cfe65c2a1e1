import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { useHotkeyRecorder } from './useHotkeyRecorder';
import { commandErrorText, isAllowed } from './useApplications';
import { conflictWarning, DEFAULT_HOTKEY, displayKey, isReserved, keyName, neededBy } from './hotkeys';
import { displayPath, formatAge, formatSize, groupMemories, memoryLabel, type Memory } from './memories';

const memory = (over: Partial<Memory>): Memory => ({ id: 'x', sourceType: 'file', chunkCount: 1, ...over });

describe('memory texts', () => {
  it.each([
    [null, 'Unknown source'],
    ['', 'Unknown source'],
    ['accessibility://', 'Unknown source'],
    ['accessibility://com_tinyspeck_slackmacgap/general', 'general'],
    ['OCR://org_gnome_Terminal/a/b/c', 'b / c'],
    ['file:///home/ada/Reports/Q3%20plan.md', 'Reports / Q3 plan.md'],
    ['notes/today.md', 'notes/today.md'],
    ['file:///bad%E0%A4%A/x/y.txt', 'x / y.txt'],
    ['https://example.org/a', 'example.org / a'],
    // a title's escaped slashes stay in the title
    ['accessibility://org_gnome_gedit/Week%201%2F2%20plan%20%28%2Ftmp%2Fdocs%29', 'Week 1/2 plan (/tmp/docs)'],
    ['ocr://org_gnome_gedit/trial.txt%20%28%2Ftmp%2Ftrial%2Fdocs%29/0a1b2c3d4e5f', 'trial.txt (/tmp/trial/docs)/0a1b2c3d4e5f'],
    ['accessibility://Chromium/Inbox/A%2FB testing', 'Inbox / A/B testing'],
  ])('the source path %j shows as %j', (path, shown) => {
    expect(displayPath(path)).toBe(shown);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024.0 KB'],
    [5 * 1024 * 1024 + 104858, '5.1 MB'],
  ])('%d bytes read %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('ages count whole minutes, hours and days, then give the date', () => {
    const now = Date.UTC(2025, 0, 31, 12);
    const ago = (ms: number) => new Date(now - ms).toISOString();
    expect(formatAge(ago(59_000), now)).toBe('just now');
    expect(formatAge(ago(60_000), now)).toBe('1m ago');
    expect(formatAge(ago(90 * 60_000), now)).toBe('1h ago');
    expect(formatAge(ago(47 * 3_600_000), now)).toBe('1d ago');
    expect(formatAge(ago(29 * 86_400_000), now)).toBe('29d ago');
    expect(formatAge(ago(30 * 86_400_000), now)).toBe(new Date(now - 30 * 86_400_000).toLocaleDateString());
  });

  it('labels fall back from the application to the path key to the source type, and group case-blind in first-seen order', () => {
    const list = [
      memory({ id: '1', sourcePath: 'slack://c/general' }),
      memory({ id: '2', appName: 'Slack' }),
      memory({ id: '3', sourceType: 'ocr', sourcePath: '/tmp/x' }),
      memory({ id: '4', appName: 'slack' }),
    ];
    expect(list.map(memoryLabel)).toEqual(['Slack', 'Slack', 'Ocr', 'slack']);
    expect(groupMemories(list).map((g) => [g.key, g.label, g.count])).toEqual([
      ['slack', 'Slack', 3],
      ['ocr', 'Ocr', 1],
    ]);
  });

  it('captures are grouped by the program that held them', () => {
    const list = [
      memory({ id: '1', sourceType: 'file', sourcePath: 'accessibility://LibreOffice_Writer/report.docx' }),
      memory({ id: '2', sourceType: 'file', sourcePath: 'accessibility://mousepad/notes.txt' }),
      memory({ id: '3', sourceType: 'file', sourcePath: 'accessibility://gedit/todo.md' }),
      memory({ id: '4', sourceType: 'file', sourcePath: 'accessibility://Microsoft_Word/Report.docx' }),
      memory({ id: '5', sourceType: 'file', sourcePath: 'accessibility://LibreOffice_Writer/plan.pages' }),
      memory({ id: '6', sourceType: 'file', sourcePath: '/home/ada/notes.txt' }),
    ];
    expect(list.map(memoryLabel)).toEqual(['LibreOffice Writer', 'Mousepad', 'Gedit', 'Word', 'LibreOffice Writer', 'File']);
    expect(groupMemories(list).map((g) => [g.label, g.count])).toEqual([
      ['LibreOffice Writer', 2],
      ['Mousepad', 1],
      ['Gedit', 1],
      ['Word', 1],
      ['File', 1],
    ]);
  });
});

describe('application access', () => {
  it.each([
    ['active', false, true],
    ['whitelisted', false, true],
    ['hidden', false, false],
    ['deleted', false, false],
    ['blacklisted', false, false],
    ['active', true, false],
  ])('status %s (permanently blocked %s) is allowed: %s', (status, permanentlyBlocked, allowed) => {
    expect(isAllowed({ status, permanentlyBlocked })).toBe(allowed);
  });

  it('shows the message of a command error object, else the text', () => {
    expect(commandErrorText(JSON.stringify({ code: 'INVALID_STATUS', message: 'Invalid status' }))).toBe('Invalid status');
    expect(commandErrorText('plain failure')).toBe('plain failure');
    expect(commandErrorText('[1,2]')).toBe('[1,2]');
  });
});

describe('chat shortcut keys', () => {
  it.each([
    ['Control', 'CommandOrControl'],
    ['Meta', 'CommandOrControl'],
    [' ', 'Space'],
    ['ArrowLeft', 'Left'],
    ['k', 'K'],
    ['5', '5'],
    ['F5', 'F5'],
    ['Enter', 'Enter'],
  ])('the key %j is named %j', (key, name) => {
    expect(keyName(key)).toBe(name);
  });

  it('shows keys the Mac way only on a Mac', () => {
    expect(['CommandOrControl', 'Shift', 'Alt', 'Space', 'Up', 'K'].map((k) => displayKey(k, true))).toEqual(['⌘', '⇧', '⌥', '␣', '↑', 'K']);
    expect(['CommandOrControl', 'Shift', 'Alt', 'Space', 'Down', 'K'].map((k) => displayKey(k, false))).toEqual(['Ctrl', 'Shift', 'Alt', '␣', '↓', 'K']);
  });

  it.each([
    [['CommandOrControl', 'C'], false, true],
    [['C', 'CommandOrControl'], true, true],
    [['CommandOrControl', 'Q'], true, true],
    [['CommandOrControl', 'Q'], false, false],
    [['Alt', 'F4'], false, true],
    [['Alt', 'F4'], true, true],
    [['Shift', 'CommandOrControl', 'C'], false, false],
  ])('%j on a Mac %s is reserved: %s', (keys, mac, reserved) => {
    expect(isReserved(keys, mac)).toBe(reserved);
  });

  it.each([
    // Keys terminals, editors, browsers and the desktops need, in any order.
    [['CommandOrControl', 'D'], 'end of input in terminals'],
    [['D', 'CommandOrControl'], 'end of input in terminals'],
    [['CommandOrControl', 'W'], 'close the tab or window'],
    [['CommandOrControl', 'T'], 'a new tab'],
    [['Shift', 'CommandOrControl', 'V'], 'paste in terminals'],
    [['CommandOrControl', 'Shift', 'T'], 'reopening a closed tab'],
    [['CommandOrControl', 'Alt', 'T'], 'opening a terminal'],
    [['Alt', 'Tab'], 'switching windows'],
    // Keys none of them use.
    [['Super', 'Shift', 'K'], undefined],
    [['CommandOrControl', 'Alt', 'J'], undefined],
    [['Alt', 'Shift', 'K'], undefined],
    [['CommandOrControl', 'Shift', 'D'], undefined],
  ])('%j is needed by other programs for: %s', (keys, use) => {
    if (use === undefined) expect(neededBy(keys, false)).toBeUndefined();
    else expect(neededBy(keys, false)).toContain(use);
  });

  it("warns about other programs' keys with the keys as shown here, and never about the default", () => {
    expect(conflictWarning(['CommandOrControl', 'D'], false)).toBe(
      'Other programs use Ctrl+D (end of input in terminals, delete line in editors and bookmark in browsers): while it opens the chat, they will not receive it.',
    );
    expect(conflictWarning(DEFAULT_HOTKEY.split('+'), false)).toBeNull();
    // On a Mac the command key is its own modifier: Command+D takes nothing from a terminal.
    expect(conflictWarning(['CommandOrControl', 'D'], true)).toBeNull();
  });

  it('shows the first held key after the modifiers, and the next one once it is released', () => {
    const { result } = renderHook(() => useHotkeyRecorder());
    act(() => result.current.startEditing());
    const key = (type: 'keydown' | 'keyup', k: string) => act(() => void window.dispatchEvent(new KeyboardEvent(type, { key: k, cancelable: true })));
    key('keydown', 'Meta');
    key('keydown', 'a');
    key('keydown', 'b');
    expect(result.current.currentKeys).toEqual(['CommandOrControl', 'A']);
    key('keyup', 'a');
    key('keyup', 'b');
    key('keydown', 'b');
    expect(result.current.currentKeys).toEqual(['CommandOrControl', 'B']);
    let saved: string | undefined;
    act(() => void (saved = result.current.saveEditing()));
    expect(saved).toBe('CommandOrControl+B');
    expect(result.current.isEditing).toBe(false);
    // Not editing: keys are left alone.
    const event = new KeyboardEvent('keydown', { key: 'x', cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });
});
