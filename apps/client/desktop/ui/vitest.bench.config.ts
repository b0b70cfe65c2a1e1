import { defineConfig } from 'vitest/config';
import e2e from './vitest.e2e.config';

// Benchmarks of the interface in the browser, run like the browser tests
// (the same build and harness) but never as part of them: they print
// figures and assert nothing about speed. The browser tests' settings are
// taken as they are with the benchmarks in place of the tests (merging the
// two configurations would add the lists of files together).
export default defineConfig({
  test: {
    ...e2e.test,
    include: ['bench/**/*.bench.ts'],
    testTimeout: 600_000,
  },
});
