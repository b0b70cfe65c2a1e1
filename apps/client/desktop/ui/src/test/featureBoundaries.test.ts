// The lint's boundary between features fires where a file reaches into
// another feature and stays quiet for its index and the feature's own files;
// its circle rule fires at an import that leads back to the importing module.

import { resolve } from 'node:path';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const UI_ROOT = resolve(import.meta.dirname, '../..');
const eslint = new ESLint({ cwd: UI_ROOT });

/** A rule's complaints about one import line placed in a file at `path`. */
async function complaints(path: string, specifier: string, rule = 'no-restricted-imports'): Promise<string[]> {
  const code = `import { thing } from '${specifier}';\nexport const used = thing;\n`;
  const [result] = await eslint.lintText(code, { filePath: resolve(UI_ROOT, path) });
  return [...new Set(result.messages.filter((m) => m.ruleId === rule).map((m) => m.message))];
}

describe('the boundary between features', () => {
  it.each([
    // Another feature's file, from a feature, at any depth, or from the frame.
    ['src/features/chat/Fixture.tsx', '../settings/usePreferences'],
    ['src/features/chat/session/fixture.ts', '../../rulesets/ruleset'],
    ['src/features/chat/fixture.ts', '../../features/auth/session/useAuth'],
    ['src/features/settings/sections/Fixture.tsx', '../../chat/sourceIcons'],
    ['src/app/Fixture.tsx', '../features/chat/CanvasPage'],
    ['src/main.tsx', './features/settings/theme/ThemeProvider'],
    ['src/ui/Fixture.tsx', '../features/walkthrough/HotkeyToast'],
  ])('%s importing %s is refused', async (path, specifier) => {
    expect(await complaints(path, specifier)).toEqual([expect.stringContaining('through its index')]);
  });

  it.each([
    // A feature's index, from anywhere; a feature's own files; shared code.
    ['src/features/chat/Fixture.tsx', '../settings'],
    ['src/features/chat/session/fixture.ts', '../../auth/index'],
    ['src/app/Fixture.tsx', '../features/chat'],
    ['src/features/chat/Fixture.tsx', './session/chatSync'],
    ['src/features/chat/components/Fixture.tsx', '../persistence/chatAdapter'],
    ['src/features/settings/sections/Fixture.tsx', '../theme/theme'],
    ['src/features/rulesets/Fixture.tsx', '../../ui/Dialog'],
  ])('%s importing %s passes', async (path, specifier) => {
    expect(await complaints(path, specifier)).toEqual([]);
  });
});

describe('import circles', () => {
  // The chat feature reads the settings' preferences, and the memories of the
  // settings use the shared source icons: one way only.
  it.each([
    ['src/features/settings/Fixture.tsx', '../chat', 'feature settings → feature chat → feature settings'],
    ['src/features/settings/sections/Fixture.tsx', '../../chat/index', 'feature settings → feature chat → feature settings'],
    // Through shared code: the source icons are used by both features.
    ['src/lib/sourceIcons.ts', '../features/settings', 'lib/sourceIcons.ts → feature settings → lib/sourceIcons.ts'],
  ])('%s importing %s closes a circle', async (path, specifier, circle) => {
    expect(await complaints(path, specifier, 'kestrin/import-circles')).toEqual([expect.stringContaining(circle)]);
  });

  it.each([
    ['src/features/chat/Fixture.tsx', '../settings'],
    ['src/features/settings/Fixture.tsx', '../../lib/sourceIcons'],
    ['src/features/chat/Fixture.tsx', './chatController'],
    // A package, and a file that is not there, lead nowhere.
    ['src/features/chat/Fixture.tsx', 'react'],
    ['src/features/chat/Fixture.tsx', './missing'],
    // Test files are no part of the program's graph.
    ['src/features/settings/fixture.test.ts', '../chat'],
  ])('%s importing %s passes', async (path, specifier) => {
    expect(await complaints(path, specifier, 'kestrin/import-circles')).toEqual([]);
  });
});
