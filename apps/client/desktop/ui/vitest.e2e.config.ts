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
    // What a poll waits for comes after a round trip to the browser and a
    // render: on a busy 2-core machine that can take longer than a second.
    // Analytics events leave in batches every five seconds, so a busy
    // machine can take well over ten to deliver the last one.
    expect: { poll: { timeout: 30_000 } },
    fileParallelism: false,
    globalSetup: ['e2e/globalSetup.ts'],
  },
});
