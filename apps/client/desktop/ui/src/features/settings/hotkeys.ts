// Key names of the chat shortcut recorder, how they are shown, which
// combinations the system keeps for itself, and which ones other programs
// need.

/**
 * The shortcut of a user who never chose one. Ctrl+D ("CommandOrControl+D"
 * here) belongs to every terminal, editor and browser; Super with Shift and K
 * is bound by no desktop's defaults (GNOME, Xfce) and no common program.
 */
export const DEFAULT_HOTKEY = 'Super+Shift+K';

export const MODIFIERS = ['CommandOrControl', 'Alt', 'Shift'] as const;

const IGNORED = new Set(['CapsLock', 'NumLock', 'ScrollLock', 'Escape', 'Tab']);

export function isIgnoredKey(key: string): boolean {
  return IGNORED.has(key);
}

export function isModifier(name: string): boolean {
  return (MODIFIERS as readonly string[]).includes(name);
}

/** The accelerator name of a pressed key (KeyboardEvent.key). */
export function keyName(key: string): string {
  switch (key) {
    case 'Control':
    case 'Meta':
      return 'CommandOrControl';
    case 'Alt':
      return 'Alt';
    case 'Shift':
      return 'Shift';
    case ' ':
    case 'Spacebar':
      return 'Space';
    case 'ArrowUp':
      return 'Up';
    case 'ArrowDown':
      return 'Down';
    case 'ArrowLeft':
      return 'Left';
    case 'ArrowRight':
      return 'Right';
    default:
      return /^\p{L}$/u.test(key) ? key.toUpperCase() : key;
  }
}

export function isMac(nav: { platform?: string; userAgent?: string } = typeof navigator === 'undefined' ? {} : navigator): boolean {
  return `${nav.platform ?? ''} ${nav.userAgent ?? ''}`.toUpperCase().includes('MAC');
}

const ARROWS: Record<string, string> = { Up: '↑', Down: '↓', Left: '←', Right: '→' };

export function displayKey(name: string, mac: boolean = isMac()): string {
  if (name === 'CommandOrControl') return mac ? '⌘' : 'Ctrl';
  if (name === 'Shift') return mac ? '⇧' : 'Shift';
  if (name === 'Alt') return mac ? '⌥' : 'Alt';
  if (name === 'Super') return mac ? '⌘' : 'Super';
  if (name === 'Space') return '␣';
  return ARROWS[name] ?? name;
}

const RESERVED = ['control+c', 'control+v', 'control+x', 'control+a', 'control+z', 'meta+c', 'meta+v', 'meta+x', 'meta+a', 'meta+z', 'meta+q', 'meta+w', 'alt+f4'].map((combo) =>
  combo.split('+').sort().join('+'),
);

function comboOf(names: string[], mac: boolean): string {
  return names
    .map((name) => (name === 'CommandOrControl' ? (mac ? 'meta' : 'control') : name.toLowerCase()))
    .sort()
    .join('+');
}

/** Whether the key names (in any order) make a combination the system keeps. */
export function isReserved(names: string[], mac: boolean = isMac()): boolean {
  return RESERVED.includes(comboOf(names, mac));
}

// What common programs here use a combination for: terminals, editors,
// browsers and the office suite by their default bindings, and the desktops'
// own defaults (GNOME, Xfce). A global shortcut takes its keys from all of
// them.
const NEEDED: Record<string, string> = Object.fromEntries(
  Object.entries({
    'control+b': 'bold in editors and office programs',
    'control+d': 'end of input in terminals, delete line in editors and bookmark in browsers',
    'control+e': 'the search field in browsers and centred text in office programs',
    'control+f': 'find',
    'control+g': 'find next',
    'control+h': 'replace in editors and history in browsers',
    'control+i': 'italic text',
    'control+j': 'downloads in browsers and justified text in office programs',
    'control+k': 'delete to the end of the line in terminals and search in browsers',
    'control+l': 'clear the screen in terminals and the address bar in browsers',
    'control+n': 'a new document or window',
    'control+o': 'open a file',
    'control+p': 'print',
    'control+q': 'quit',
    'control+r': 'reload in browsers and history search in terminals',
    'control+s': 'save',
    'control+t': 'a new tab',
    'control+u': 'erase the line in terminals and underline in office programs',
    'control+w': 'close the tab or window, and erase a word in terminals',
    'control+y': 'redo',
    'control+shift+c': 'copy in terminals',
    'control+shift+v': 'paste in terminals',
    'control+shift+t': 'a new tab in terminals and reopening a closed tab in browsers',
    'control+shift+n': 'a new window in terminals and a private window in browsers',
    'control+shift+w': 'close the window in terminals and browsers',
    'control+shift+q': 'quit terminals and browsers',
    'control+shift+p': 'a private window in browsers',
    'control+shift+z': 'redo',
    'alt+control+t': 'opening a terminal on the desktop',
    'alt+control+l': 'locking the screen on the desktop',
    'alt+control+d': 'showing the desktop',
    'alt+control+delete': 'logging out',
    'alt+tab': 'switching windows',
    'alt+space': 'the window menu',
    'alt+f1': 'the desktop',
    'alt+f2': 'running a command on the desktop',
    'alt+f4': 'closing the window',
  }).map(([combo, use]) => [comboOf(combo.split('+'), false), use]),
);

/** What other programs need the combination for, when they do (so the chat shortcut would take it from them). */
export function neededBy(names: string[], mac: boolean = isMac()): string | undefined {
  if (mac) return undefined;
  return NEEDED[comboOf(names, false)];
}

/** The warning for a combination other programs need, shown while recording and after saving. */
export function conflictWarning(names: string[], mac: boolean = isMac()): string | null {
  const use = neededBy(names, mac);
  if (use === undefined) return null;
  const shown = names.map((name) => displayKey(name, mac)).join('+');
  return `Other programs use ${shown} (${use}): while it opens the chat, they will not receive it.`;
}

/** How this desktop lets the program bind the chat shortcut (the global-shortcut plugin's "session"). */
export interface ShortcutSession {
  /** "grab": the program takes the key itself; "portal": the desktop binds it on the program's asking; "desktop": only the user can, in the desktop's settings. */
  path: 'grab' | 'portal' | 'desktop';
  /** The session's desktop (XDG_CURRENT_DESKTOP), e.g. "GNOME" or "sway". */
  desktop: string;
  /** The command line that opens the chat in the running program. */
  command: string;
  /** Whether the program can add that custom shortcut to the desktop's settings itself. */
  canAddToDesktop: boolean;
}

/** What the settings page says about the shortcut on this desktop; null where the program binds it unasked. */
export function shortcutSessionWords(session: ShortcutSession | null): string | null {
  if (!session || session.path === 'grab') return null;
  if (session.path === 'portal') return 'Your desktop sets this shortcut for Kestrin and may ask you to confirm it, or let you pick another key, in its own window.';
  const where = session.desktop ? `${session.desktop.split(':').at(-1)}'s keyboard settings` : "your desktop's keyboard settings";
  return `This desktop does not let apps set a shortcut for the whole screen. To open the chat with a key, add a custom shortcut in ${where} that runs this command:`;
}
