import { defineConfig } from 'vitest/config';

// Browser tests: Debian's Chromium driven through playwright-core against the
// built application. One file at a time keeps the browsers and stand-in
// servers from competing for the machine.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    globalSetup: ['e2e/globalSetup.ts'],
  },
});
