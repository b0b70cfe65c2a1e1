// Key names of the chat shortcut recorder, how they are shown, and which
// combinations the system keeps for itself.

export const DEFAULT_HOTKEY = 'CommandOrControl+D';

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
  if (name === 'Space') return '␣';
  return ARROWS[name] ?? name;
}

const RESERVED = ['control+c', 'control+v', 'control+x', 'control+a', 'control+z', 'meta+c', 'meta+v', 'meta+x', 'meta+a', 'meta+z', 'meta+q', 'meta+w', 'alt+f4'].map((combo) =>
  combo.split('+').sort().join('+'),
);

/** Whether the key names (in any order) make a combination the system keeps. */
export function isReserved(names: string[], mac: boolean = isMac()): boolean {
  const combo = names
    .map((name) => (name === 'CommandOrControl' ? (mac ? 'meta' : 'control') : name.toLowerCase()))
    .sort()
    .join('+');
  return RESERVED.includes(combo);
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
