import { cleanup, configure } from '@testing-library/react';
import { afterEach, beforeEach } from 'vitest';

// The suites run beside a parallel native build in CI; a page that renders in
// well under a second on an idle machine can take several under that load.
configure({ asyncUtilTimeout: 10_000 });

// Pages are tested as after the first start: the walkthrough and its hints are done.
beforeEach(() => {
  localStorage.setItem('kestrin:walkthrough_completed', 'true');
  localStorage.setItem('kestrin:feature_hints_shown', 'true');
});

afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
  delete window.__KESTRIN_INTERNALS__;
});

// jsdom lacks the layout observers that the accessible primitives' popovers
// measure with; an observer that never reports is what a page without layout has.
if (typeof globalThis.ResizeObserver === 'undefined') {
  globalThis.ResizeObserver = class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
}
