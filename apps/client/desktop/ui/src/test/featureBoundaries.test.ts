// The lint's boundary between features fires where a file reaches into
// another feature and stays quiet for its index and the feature's own files.

import { resolve } from 'node:path';
import { ESLint } from 'eslint';
import { describe, expect, it } from 'vitest';

const UI_ROOT = resolve(import.meta.dirname, '../..');
const eslint = new ESLint({ cwd: UI_ROOT });

/** The boundary rule's complaints about one import line placed in a file at `path`. */
async function complaints(path: string, specifier: string): Promise<string[]> {
  const code = `import { thing } from '${specifier}';\nexport const used = thing;\n`;
  const [result] = await eslint.lintText(code, { filePath: resolve(UI_ROOT, path) });
  return [...new Set(result.messages.filter((m) => m.ruleId === 'no-restricted-imports').map((m) => m.message))];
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
