// Where a captured item, a memory or a context chunk came from, as an icon.
//
// Items name their origin by an application name, a bundle identifier, a
// source type and a source path (a web address, a file path, or an
// "accessibility://" / "ocr://" address made by the capture programs). The
// resolver prefers the icon of an application the desktop program discovered
// (apps_list), then a small table of well-known names, then the source path.

import { useEffect, useMemo, useState } from 'react';
import { invoke, isDesktop } from '../bridge/native';

/** An application as apps_list reports it (only what the resolver reads). */
export interface DiscoveredApp {
  bundleId?: string | null;
  name?: string | null;
  iconData?: string | null;
}

type IconFamily = 'browser' | 'documents' | 'spreadsheets' | 'slides' | 'mail' | 'workbook' | 'office' | 'tracker' | 'chat' | 'codeHost' | 'own';

// Each family is drawn as a small rounded mark with its initial; the own mark
// is the program's: a 24×24 square, corner radius 4, #6366F1, white letter.
const FAMILY_MARK: Record<IconFamily, { fill: string; letter: string }> = {
  browser: { fill: '#4285F4', letter: 'G' },
  documents: { fill: '#1A73E8', letter: 'D' },
  spreadsheets: { fill: '#188038', letter: 'S' },
  slides: { fill: '#F9AB00', letter: 'P' },
  mail: { fill: '#EA4335', letter: 'M' },
  workbook: { fill: '#107C41', letter: 'X' },
  office: { fill: '#D83B01', letter: 'O' },
  tracker: { fill: '#0052CC', letter: 'J' },
  chat: { fill: '#4A154B', letter: 'S' },
  codeHost: { fill: '#24292F', letter: 'H' },
  own: { fill: '#6366F1', letter: 'K' },
};

function markImage(family: IconFamily): string {
  const { fill, letter } = FAMILY_MARK[family];
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">` +
    `<rect width="24" height="24" rx="4" fill="${fill}"/>` +
    `<text x="12" y="16.5" text-anchor="middle" font-family="sans-serif" font-size="13" font-weight="700" fill="#FFFFFF">${letter}</text>` +
    `</svg>`;
  return `data:image/svg+xml;utf8,${encodeURIComponent(svg)}`;
}

const FAMILY_KEYS: Array<[IconFamily, string[]]> = [
  [
    'browser',
    [
      'chrome',
      'google-chrome',
      'google chrome',
      'google drive',
      'gdrive',
      'google calendar',
      'gcalendar',
      'gemini',
      'google ai',
      'google-ai',
      'google search',
      'google-search',
      'browser',
      'web',
    ],
  ],
  ['documents', ['docs', 'google-docs', 'google docs', 'gdocs']],
  ['spreadsheets', ['sheets', 'google-sheets', 'google sheets', 'gsheets']],
  ['slides', ['slides', 'google-slides', 'google slides', 'gslides']],
  ['mail', ['gmail', 'google-mail', 'google mail']],
  ['workbook', ['excel', 'microsoft-excel', 'microsoft excel', 'microsoft_excel']],
  ['office', ['word', 'microsoft-word', 'microsoft word', 'microsoft_word', 'powerpoint', 'onedrive', 'teams', 'onenote', 'outlook']],
  ['tracker', ['jira', 'atlassian-jira', 'atlassian jira', 'confluence']],
  ['chat', ['slack']],
  ['codeHost', ['github', 'gitlab', 'bitbucket']],
  ['own', ['ondrel', 'kestrin', 'directive', 'ruleset']],
];

const ICON_TABLE: ReadonlyMap<string, string> = (() => {
  const images = new Map<IconFamily, string>();
  const table = new Map<string, string>();
  for (const [family, keys] of FAMILY_KEYS) {
    if (!images.has(family)) images.set(family, markImage(family));
    for (const key of keys) table.set(key, images.get(family)!);
  }
  return table;
})();

/** The program's own mark (rule libraries and directives). */
export const OWN_MARK = ICON_TABLE.get('kestrin')!;

/** The table icon for a name (lower-cased, trimmed), or undefined. */
export function lookupIcon(name: string | null | undefined): string | undefined {
  if (!name) return undefined;
  return ICON_TABLE.get(name.trim().toLowerCase());
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Ordered: the first pattern that matches gives the key.
const SOURCE_PATH_TABLE: ReadonlyArray<[RegExp, string]> = (() => {
  const rows: Array<[RegExp, string]> = [];
  const anywhere = (text: string, key: string) => rows.push([new RegExp(escapeRegExp(text), 'i'), key]);
  const starting = (text: string, key: string) => rows.push([new RegExp('^' + escapeRegExp(text), 'i'), key]);
  const pairs = (make: (text: string, key: string) => void, texts: string[], keys: string[]) => texts.forEach((text, i) => make(text, keys[i]));

  pairs(anywhere, ['gdocs://', 'gsheets://', 'gslides://', 'gmail://'], ['docs', 'sheets', 'slides', 'gmail']);
  pairs(anywhere, ['docs.google.com/document', 'docs.google.com/spreadsheets', 'docs.google.com/presentation', 'mail.google.com'], ['docs', 'sheets', 'slides', 'gmail']);
  pairs(anywhere, ['accessibility://Microsoft_Word', 'accessibility://Microsoft_Excel'], ['word', 'excel']);
  // A document's extension names the program only in a file's own path: a
  // capture's address names the program that held the document, whatever
  // its format (a LibreOffice Writer .docx is no Word document's memory).
  rows.push([/^(?!(?:accessibility|ocr):\/\/).*\.docx?$/i, 'word'], [/^(?!(?:accessibility|ocr):\/\/).*\.xlsx?$/i, 'excel']);
  pairs(anywhere, ['slack://', 'jira://'], ['slack', 'jira']);
  rows.push([/atlassian\.net.*jira/i, 'jira']);
  anywhere('github.com', 'github');
  const bundles = [
    ['com_apple_finder', 'finder'],
    ['com_apple_Notes', 'notes'],
    ['com_apple_Safari', 'safari'],
    ['com_apple_mail', 'mail'],
    ['com_tinyspeck_slackmacgap', 'slack'],
    ['com_apple_MobileSMS', 'messages'],
    ['com_apple_iChat', 'messages'],
    ['com_microsoft_teams', 'teams'],
    ['com_microsoft_Word', 'word'],
    ['com_microsoft_Excel', 'excel'],
    ['com_atlassian_jira', 'jira'],
    ['com_github', 'github'],
  ];
  for (const [bundle, key] of bundles) anywhere('accessibility://' + bundle, key);
  const startingBundles = [
    'com_tinyspeck_slackmacgap',
    'com_apple_MobileSMS',
    'com_apple_iChat',
    'com_apple_Notes',
    'com_apple_Safari',
    'com_apple_mail',
    'com_apple_finder',
    'com_microsoft_teams',
    'com_microsoft_Word',
    'com_microsoft_Excel',
    'com_atlassian_jira',
    'com_github',
  ];
  for (const bundle of startingBundles) starting(bundle, bundles.find(([b]) => b === bundle)![1]);
  pairs(
    anywhere,
    ['winword', 'excel', 'powerpnt', 'outlook', 'onenote', 'slack', 'ms-teams', 'notepad', 'msedge'].map((p) => 'accessibility://' + p),
    ['word', 'excel', 'powerpoint', 'outlook', 'onenote', 'slack', 'teams', 'notepad', 'chrome'],
  );
  pairs(
    anywhere,
    ['winword', 'excel', 'slack', 'ms-teams'].map((p) => 'ocr://' + p),
    ['word', 'excel', 'slack', 'teams'],
  );
  pairs(starting, ['winword', 'excel', 'slack', 'ms-teams'], ['word', 'excel', 'slack', 'teams']);
  rows.push([/^https?:\/\//i, 'chrome']);
  anywhere('chrome://', 'chrome');
  return rows;
})();

/**
 * The program an accessibility capture's address names, as the reader wrote
 * it ("accessibility://LibreOffice_Writer/report.docx" → "LibreOffice
 * Writer"), or undefined.
 */
export function addressProgram(path: string | null | undefined): string | undefined {
  const found = path ? /^accessibility:\/\/([^/]+)/i.exec(path) : null;
  if (!found) return undefined;
  let program = found[1];
  try {
    program = decodeURIComponent(program);
  } catch {
    // kept as written
  }
  program = program.replace(/_/g, ' ').trim();
  return program === '' ? undefined : program;
}

/** The application key a source path names, or undefined. */
export function sourcePathKey(path: string | null | undefined): string | undefined {
  if (!path) return undefined;
  for (const [pattern, key] of SOURCE_PATH_TABLE) if (pattern.test(path)) return key;
  return undefined;
}

const BROWSERS = new Set(['chrome', 'google-chrome', 'google chrome', 'safari', 'edge', 'brave', 'arc', 'firefox', 'opera', 'browser', 'web']);

const BROWSER_TITLE_TABLE: ReadonlyArray<[RegExp, string]> = [
  [/gmail|\binbox\b/i, 'gmail'],
  [/google\s*docs/i, 'docs'],
  [/google\s*sheets/i, 'sheets'],
  [/google\s*slides/i, 'slides'],
  [/google\s*drive/i, 'gdrive'],
  [/google\s*calendar/i, 'gcalendar'],
  ...['gemini', 'slack', 'jira', 'github', 'gitlab', 'discord', 'outlook', 'notion', 'figma', 'confluence'].map((word): [RegExp, string] => [
    new RegExp(`\\b${word}\\b`, 'i'),
    word,
  ]),
];

/**
 * For a browser, the service its window title names ("Inbox - Gmail" →
 * "gmail"); any other application name (or a title naming nothing known)
 * comes back unchanged.
 */
export function refineBrowserName(appName: string | null | undefined, windowTitle: string | null | undefined): string | undefined {
  if (!appName) return appName ?? undefined;
  if (!BROWSERS.has(appName.trim().toLowerCase()) || !windowTitle) return appName;
  for (const [pattern, key] of BROWSER_TITLE_TABLE) if (pattern.test(windowTitle)) return key;
  return appName;
}

function normaliseAppKey(text: string): string {
  return text
    .trim()
    .toLowerCase()
    .replace(/\.exe$/, '');
}

export type ResolveIcon = (appName?: string | null, bundleId?: string | null, sourceType?: string | null, sourcePath?: string | null) => string | undefined;

/**
 * Builds the resolver over the discovered applications; `apps` undefined
 * means the list is not loaded yet (the discovered-application steps are
 * skipped).
 */
export function makeResolveIcon(apps: DiscoveredApp[] | undefined): ResolveIcon {
  const iconOf = (app: DiscoveredApp | undefined) => (app?.iconData ? `data:image/png;base64,${app.iconData}` : undefined);
  const findApp = (bundleId?: string | null, appName?: string | null) => {
    if (!apps) return undefined;
    const bundle = bundleId ? normaliseAppKey(bundleId) : undefined;
    const name = appName ? normaliseAppKey(appName) : undefined;
    if (!bundle && !name) return undefined;
    return apps.find(
      (app) =>
        (bundle !== undefined && app.bundleId != null && normaliseAppKey(app.bundleId) === bundle) ||
        (name !== undefined && app.name != null && normaliseAppKey(app.name) === name),
    );
  };

  return (appName, bundleId, sourceType, sourcePath) => {
    if (apps) {
      const direct = iconOf(findApp(bundleId, appName));
      if (direct) return direct;
      const address = sourcePath ? /^(?:accessibility|ocr):\/\/([^/]*)/i.exec(sourcePath) : null;
      if (address && address[1]) {
        const fromPath = iconOf(findApp(address[1].replace(/_/g, '.'), undefined) ?? findApp(undefined, addressProgram(sourcePath)));
        if (fromPath) return fromPath;
      }
    }
    if (appName) {
      const byName = lookupIcon(appName) ?? lookupIcon(appName.trim().replace(/\.exe$/i, ''));
      if (byName) return byName;
    }
    const pathKey = sourcePathKey(sourcePath);
    if (pathKey) {
      const byPath = lookupIcon(pathKey);
      if (byPath) return byPath;
    }
    const type = sourceType?.toLowerCase();
    if (type === 'directive' || type === 'ruleset') return OWN_MARK;
    return undefined;
  };
}

/**
 * The resolver for a component: asks the desktop program once, on mount, for
 * the discovered applications (an empty list when that fails or outside the
 * shell); `resolveIcon` is rebuilt when the answer arrives.
 */
export function useSourceIcons(): { resolveIcon: ResolveIcon; isLoaded: boolean } {
  const [apps, setApps] = useState<DiscoveredApp[] | undefined>(undefined);
  useEffect(() => {
    let live = true;
    const load = isDesktop() ? invoke<DiscoveredApp[]>('apps_list') : Promise.resolve([]);
    load
      .then((list) => (Array.isArray(list) ? list : []))
      .catch((error) => {
        console.warn('[SourceIcons] Failed to list applications:', error);
        return [] as DiscoveredApp[];
      })
      .then((list) => {
        if (live) setApps(list);
      });
    return () => {
      live = false;
    };
  }, []);
  const resolveIcon = useMemo(() => makeResolveIcon(apps), [apps]);
  return { resolveIcon, isLoaded: apps !== undefined };
}
