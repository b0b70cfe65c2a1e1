import { defineConfig, mergeConfig } from 'vitest/config';
import e2e from './vitest.e2e.config';

// Benchmarks of the interface in the browser, run like the browser tests
// (the same build and harness) but never as part of them: they print
// figures and assert nothing about speed.
export default mergeConfig(
  e2e,
  defineConfig({
    test: {
      include: ['bench/**/*.bench.ts'],
      testTimeout: 600_000,
    },
  }),
);
