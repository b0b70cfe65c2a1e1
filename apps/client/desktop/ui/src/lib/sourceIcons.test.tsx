import { renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { lookupIcon, makeResolveIcon, OWN_MARK, refineBrowserName, sourcePathKey, useSourceIcons } from './sourceIcons';
import { installFakeNative } from '../test/helpers';

const NOTES = { bundleId: 'com.apple.Notes', name: 'Notes', iconData: 'Tk9URVM=' };
const NOTES_ICON = 'data:image/png;base64,Tk9URVM=';

describe('source path keys', () => {
  it.each([
    ['gdocs://abc', 'docs'],
    ['https://docs.google.com/spreadsheets/d/1', 'sheets'],
    ['https://mail.google.com/mail/u/0/#inbox', 'gmail'],
    ['accessibility://Microsoft_Word/Report', 'word'],
    ['/home/ada/Q3 plan.DOCX', 'word'],
    ['/home/ada/budget.xls', 'excel'],
    ['https://acme.atlassian.net/browse/jira/KS-1', 'jira'],
    ['https://github.com/acme/repo', 'github'],
    ['accessibility://com_apple_Notes/Shopping', 'notes'],
    ['com_tinyspeck_slackmacgap/general', 'slack'],
    ['accessibility://ms-teams/chat', 'teams'],
    ['accessibility://msedge/tab', 'chrome'],
    ['OCR://WINWORD/page', 'word'],
    ['winword/untitled', 'word'],
    ['http://example.com', 'chrome'],
    ['chrome://settings', 'chrome'],
    // The office suite's web documents win over the generic web address.
    ['https://docs.google.com/document/d/2', 'docs'],
    ['/home/ada/notes.txt', undefined],
    // A capture's address names the program that held the document, not
    // the vendor whose format it is.
    ['accessibility://LibreOffice_Writer/report.docx', undefined],
    ['accessibility://LibreOffice_Calc/budget.xlsx', undefined],
    ['', undefined],
  ])('%s → %s', (path, key) => {
    expect(sourcePathKey(path)).toBe(key);
  });
});

describe('browser titles', () => {
  it.each([
    ['Chrome', 'Inbox (3) - ada@example.com', 'gmail'],
    [' firefox ', 'Quarterly plan - Google  Docs', 'docs'],
    ['safari', 'Pull request · GitHub', 'github'],
    ['brave', 'Inboxes and more', 'brave'],
    ['Slack', 'Inbox', 'Slack'],
    ['chrome', undefined, 'chrome'],
  ])('%s with title %j → %s', (app, title, key) => {
    expect(refineBrowserName(app, title)).toBe(key);
  });
});

describe('resolveIcon', () => {
  it.each([
    ['a discovered Notes in any case', [NOTES], ['NOTES'], NOTES_ICON],
    ['the bundle id with a trailing .exe', [{ bundleId: 'winword', name: 'Word', iconData: 'V09SRA==' }], [undefined, 'WINWORD.EXE'], 'data:image/png;base64,V09SRA=='],
    ['an accessibility path through the discovered bundle', [NOTES], [undefined, undefined, 'capture', 'accessibility://com_apple_Notes/Shopping'], NOTES_ICON],
    ['an accessibility path without that application', [], [undefined, undefined, 'capture', 'accessibility://com_apple_Notes/Shopping'], undefined],
    ['WINWORD.EXE alone', [], ['WINWORD.EXE'], undefined],
    ['WINWORD.EXE with its accessibility path', [], ['WINWORD.EXE', undefined, 'capture', 'accessibility://winword/doc'], lookupIcon('word')],
    ['a table name with .exe', [], ['Excel.exe'], lookupIcon('excel')],
    ['a rule library chunk', [], [undefined, undefined, 'Ruleset'], OWN_MARK],
    ['a discovered app without an icon falls to the table', [{ name: 'Slack', iconData: null }], ['slack'], lookupIcon('slack')],
    ['nothing known', [], ['Terminal', 'org.gnome.Terminal', 'capture', '/tmp/x'], undefined],
    [
      'a LibreOffice Writer .docx through the discovered program of that name',
      [{ bundleId: 'libreoffice-writer', name: 'LibreOffice Writer', iconData: 'TE9X' }],
      [undefined, undefined, 'file', 'accessibility://LibreOffice_Writer/report.docx'],
      'data:image/png;base64,TE9X',
    ],
    ['a LibreOffice Writer .docx never with the Word mark', [], [undefined, undefined, 'file', 'accessibility://LibreOffice_Writer/report.docx'], undefined],
  ] as const)('%s', (_name, apps, args, expected) => {
    const resolve = makeResolveIcon([...apps]);
    expect(resolve(...(args as unknown as Parameters<typeof resolve>))).toBe(expected);
  });

  it('skips the discovered applications until they are loaded', () => {
    expect(makeResolveIcon(undefined)('Notes')).toBeUndefined();
  });

  it('a browser chunk titled Inbox resolves to the mail mark', () => {
    const key = refineBrowserName('Google Chrome', 'Inbox - Gmail');
    expect(makeResolveIcon([])(key)).toBe(lookupIcon('gmail'));
    expect(lookupIcon('gmail')).not.toBe(lookupIcon('chrome'));
  });

  it('the own mark is the rounded #6366F1 square', () => {
    const svg = decodeURIComponent(OWN_MARK.slice(OWN_MARK.indexOf(',') + 1));
    expect(svg).toContain('width="24" height="24"');
    expect(svg).toContain('rx="4" fill="#6366F1"');
  });
});

describe('useSourceIcons', () => {
  it('asks the program once and re-resolves when the list arrives', async () => {
    let calls = 0;
    installFakeNative({ apps_list: () => (calls++, [NOTES]) });
    const { result, rerender } = renderHook(() => useSourceIcons());
    expect(result.current.isLoaded).toBe(false);
    expect(result.current.resolveIcon('Notes')).toBeUndefined();
    await waitFor(() => expect(result.current.isLoaded).toBe(true));
    expect(result.current.resolveIcon('notes')).toBe(NOTES_ICON);
    rerender();
    expect(calls).toBe(1);
  });

  it('a failed list counts as loaded and empty', async () => {
    installFakeNative({
      apps_list: () => {
        throw new Error('Failed to list applications: locked');
      },
    });
    const { result } = renderHook(() => useSourceIcons());
    await waitFor(() => expect(result.current.isLoaded).toBe(true));
    expect(result.current.resolveIcon('Notes')).toBeUndefined();
    expect(result.current.resolveIcon('jira')).toBe(lookupIcon('jira'));
  });
});
