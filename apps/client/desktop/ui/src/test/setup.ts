import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// The suites run beside a parallel native build in CI; a page that renders in
// well under a second on an idle machine can take several under that load.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
  delete window.__KESTRIN_INTERNALS__;
});
