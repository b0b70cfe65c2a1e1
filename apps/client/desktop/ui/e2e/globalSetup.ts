import { existsSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';

// The browser tests run against the built application. The CMake build makes
// it; when the tests run on their own and nothing is built yet, build it here.
export default function setup() {
  const root = resolve(import.meta.dirname, '..');
  if (!existsSync(resolve(root, 'dist/index.html')) || process.env.KESTRIN_UI_E2E_REBUILD === '1') {
    execFileSync('npm', ['run', 'build'], { cwd: root, stdio: 'inherit' });
  }
}
