import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';

// The browser tests run against the application built here, with the default
// service addresses (the harness answers those with the stand-in) and an
// analytics project token, into a folder of their own: a build folder's
// interface may point elsewhere.
export const E2E_DIST = resolve(import.meta.dirname, '..', '.e2e-dist');
/** The analytics project token of the browser tests' build. */
export const E2E_ANALYTICS_TOKEN = '5e1f0c0ffee0ddba11ab1e5ca1ab1e00';

export default function setup() {
  const root = resolve(import.meta.dirname, '..');
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith('VITE_KESTRIN_')) delete env[name];
  // The fake program inside the page streams from the cloud stand-in on the loopback.
  env.KESTRIN_UI_TEST_CONNECT_SRC = 'http://127.0.0.1:*';
  env.VITE_KESTRIN_ANALYTICS_TOKEN = E2E_ANALYTICS_TOKEN;
  execFileSync('npm', ['run', 'build', '--silent', '--', '--outDir', E2E_DIST, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: root,
    stdio: 'inherit',
    env,
  });
}
