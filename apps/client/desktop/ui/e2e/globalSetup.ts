import { execFileSync } from 'node:child_process';
import { resolve } from 'node:path';

// The browser tests run against the application built here, with the default
// service addresses (the harness answers those with the stand-in) and an
// analytics project token, into a folder of their own: a build folder's
// interface may point elsewhere.
export const E2E_DIST = resolve(import.meta.dirname, '..', '.e2e-dist');
/** The analytics project token of the browser tests' build. */
export const E2E_ANALYTICS_TOKEN = '5e1f0c0ffee0ddba11ab1e5ca1ab1e00';

/**
 * Builds the application into `outDir` as it ships (the production build: the
 * test runner's own NODE_ENV would otherwise give the framework's development
 * build), with the default service addresses and the extra variables given.
 */
export function buildApplication(outDir: string, extra: Record<string, string> = {}) {
  const env = { ...process.env };
  for (const name of Object.keys(env)) if (name.startsWith('VITE_KESTRIN_')) delete env[name];
  env.NODE_ENV = 'production';
  // The fake program inside the page streams from the cloud stand-in on the loopback.
  env.KESTRIN_UI_TEST_CONNECT_SRC = 'http://127.0.0.1:*';
  execFileSync('npm', ['run', 'build', '--silent', '--', '--outDir', outDir, '--emptyOutDir', '--logLevel', 'warn'], {
    cwd: resolve(import.meta.dirname, '..'),
    stdio: 'inherit',
    env: { ...env, ...extra },
  });
}

export default function setup() {
  buildApplication(E2E_DIST, { VITE_KESTRIN_ANALYTICS_TOKEN: E2E_ANALYTICS_TOKEN });
}
