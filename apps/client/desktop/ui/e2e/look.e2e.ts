// How the pages look: every page in both themes (each picture is also an
// accessibility check), the bundled typefaces in use, and the floating
// messages never lying over each other or over the controls at the window
// sizes the program opens with.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotPath, useHarness, type Harness, signedInSeed as seedSignedIn } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

const signedInSeed = () => seedSignedIn(harness.cloud);

function navigate(page: Page, route: string) {
  return page.evaluate((path) => (window as any).__fakeNative.send('navigate', path), route);
}

const SIGNED_OUT: [string, string][] = [
  ['/login', 'Sign in'],
  ['/forgot-password', 'Reset your password'],
  ['/reset-password', 'Set new password'],
  ['/no-such-page', 'Page not found'],
];

const SETTINGS_SECTIONS: [string, string][] = [
  ['general', 'General'],
  ['appearance', 'Appearance'],
  ['widget', 'Widget'],
  ['context', 'Context'],
  ['memories', 'Memories'],
  ['notifications', 'Notifications'],
  ['privacy', 'Privacy & Security'],
];

describe.each(['light', 'dark'] as const)('every page in %s', (theme) => {
  // The theme as the appearance settings store it: the preferences file and the pre-paint record.
  const themed = { preferences: { theme }, seed: { 'canvas:preferences': JSON.stringify({ theme }) } };
  const inTheme = (page: Page) => expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe(theme);

  it('signed out', async () => {
    const { page } = await harness.newPage(themed);
    await page.goto(harness.app.url);
    await inTheme(page);
    for (const [route, text] of SIGNED_OUT) {
      await navigate(page, route);
      await page.getByText(text).first().waitFor();
      await page.screenshot({ path: screenshotPath(`page${route.replace(/\//g, '-')}-${theme}.png`), animations: 'disabled' });
    }
    // The code page is reached by signing in with an address not confirmed yet.
    harness.cloud.script({ users: [{ email: 'new@example.com', password: 'pending-pass', confirmed: false }] });
    await navigate(page, '/login');
    await page.getByLabel('Email').fill('new@example.com');
    await page.getByLabel('Password', { exact: true }).fill('pending-pass');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { name: 'Check your email' }).waitFor();
    await page.screenshot({ path: screenshotPath(`page-verify-email-${theme}.png`), animations: 'disabled' });
  });

  it('signed in', async () => {
    const { page } = await harness.newPage({ ...themed, seed: { ...themed.seed, ...signedInSeed() }, memories: [] });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await inTheme(page);
    await page.screenshot({ path: screenshotPath(`page-canvas-${theme}.png`), animations: 'disabled' });
    await page.keyboard.type('h');
    await expect.poll(() => page.getByTestId('prompt-input').getAttribute('data-open')).toBe('true');
    await page.screenshot({ path: screenshotPath(`page-canvas-input-${theme}.png`), animations: 'disabled' });
    await page.getByRole('button', { name: 'Toggle chat history' }).click();
    await page.getByRole('dialog', { name: 'Chat history' }).waitFor();
    await page.screenshot({ path: screenshotPath(`page-history-${theme}.png`), animations: 'disabled' });
    await page.keyboard.press('Escape');
    await page.getByRole('dialog', { name: 'Chat history' }).waitFor({ state: 'detached' });
    await navigate(page, '/account');
    await page.getByRole('heading', { name: 'Account' }).waitFor();
    await page.screenshot({ path: screenshotPath(`page-account-${theme}.png`), animations: 'disabled' });
    await navigate(page, '/rulesets');
    await page.getByRole('heading', { name: 'Rulesets', level: 1 }).waitFor();
    await page.screenshot({ path: screenshotPath(`page-rulesets-${theme}.png`), animations: 'disabled' });
    for (const [section, label] of SETTINGS_SECTIONS) {
      await navigate(page, `/settings?section=${section}`);
      await page.getByRole('region', { name: label, exact: true }).waitFor();
      await page.screenshot({ path: screenshotPath(`page-settings-${section}-${theme}.png`), animations: 'disabled' });
    }
  });
});

describe('type', () => {
  it('the text and code typefaces come with the application and are the ones used', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed() });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    const used = await page.evaluate(async () => {
      await document.fonts.load('16px Inter');
      await document.fonts.load('16px "JetBrains Mono"');
      await document.fonts.ready;
      const loaded = [...document.fonts].filter((face) => face.status === 'loaded').map((face) => face.family.replace(/"/g, ''));
      return { loaded: [...new Set(loaded)].sort(), body: getComputedStyle(document.body).fontFamily };
    });
    expect(used.loaded).toEqual(['Inter', 'JetBrains Mono']);
    expect(used.body.startsWith('Inter')).toBe(true);
    // Nothing was fetched from elsewhere for them.
    expect(harness.aborted).toEqual([]);
  });
});

/** Boxes of the floating messages and of the controls they must leave free, as the page lays them out. */
function layout(page: Page) {
  return page.evaluate(() => {
    const box = (element: Element, name: string) => {
      const r = element.getBoundingClientRect();
      return { name, left: r.left, top: r.top, right: r.right, bottom: r.bottom };
    };
    const visible = (element: Element) => {
      const r = element.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(element).visibility !== 'hidden';
    };
    // Each message: the update card, the shortcut toast, each toast.
    const floating = [...document.querySelectorAll('[data-testid="floating-stack"] > div:not([role]) > [role], [data-testid="floating-stack"] li')]
      .filter(visible)
      .map((element, i) => box(element, `floating ${i}: ${(element.textContent ?? '').slice(0, 30)}`));
    const controls = [
      ...document.querySelectorAll(
        'nav[aria-label="Sidebar"] a, nav[aria-label="Sidebar"] button, [data-testid="top-bar"] button, [data-testid="prompt-input"] button, [data-testid="prompt-input"] textarea',
      ),
    ]
      .filter(visible)
      .map((element) => box(element, `control: ${element.getAttribute('aria-label') ?? (element.textContent ?? '').trim().slice(0, 20)}`));
    return { floating, controls };
  });
}

type Box = { name: string; left: number; top: number; right: number; bottom: number };
function overlaps(a: Box, b: Box) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

describe('floating messages', () => {
  it.each([
    [1200, 800],
    [800, 600],
  ])('at %i×%i the update card, the shortcut toast and a toast cover neither each other nor a control', async (width, height) => {
    const { page } = await harness.newPage({ seed: signedInSeed(), updateCheck: { available: true, version: '1.4.0', release_notes: 'Faster search.' } });
    await page.setViewportSize({ width, height });
    await page.goto(harness.app.url);
    await page.getByRole('status', { name: 'Update available' }).waitFor();
    await page.getByTestId('hotkey-toast').waitFor();
    await page.keyboard.type('h');
    await page.getByRole('button', { name: 'MCP' }).click();
    await page.getByTestId('toast').filter({ hasText: 'MCP tool-calling is coming soon.' }).waitFor();
    const { floating, controls } = await layout(page);
    expect(floating.length).toBeGreaterThanOrEqual(3);
    const collisions: string[] = [];
    for (const [i, a] of floating.entries()) {
      for (const b of floating.slice(i + 1)) if (overlaps(a, b)) collisions.push(`${a.name} / ${b.name}`);
      for (const c of controls) if (overlaps(a, c)) collisions.push(`${a.name} / ${c.name}`);
    }
    expect(collisions).toEqual([]);
    await page.screenshot({ path: screenshotPath(`floating-${width}x${height}.png`), animations: 'disabled' });
  });
});

describe('first start', () => {
  /** Boxes of what is on screen for each selector, named by it and its text. */
  function boxes(page: Page, selectors: string[]): Promise<Box[]> {
    return page.evaluate((selectors) => {
      return selectors.flatMap((selector) =>
        [...document.querySelectorAll(selector)]
          .map((element) => ({ element, r: element.getBoundingClientRect() }))
          .filter(({ r }) => r.width > 0 && r.height > 0)
          .map(({ element, r }) => ({ name: `${selector}: ${(element.textContent ?? '').slice(0, 30)}`, left: r.left, top: r.top, right: r.right, bottom: r.bottom })),
      );
    }, selectors);
  }
  const collisions = (a: Box[], b: Box[]) => a.flatMap((x) => b.filter((y) => overlaps(x, y)).map((y) => `${x.name} / ${y.name}`));

  it.each([
    [800, 600],
    [1440, 900],
  ])('at %i×%i the shortcut toast, the first-use hints and the first prompt lie clear of each other', async (width, height) => {
    const { page } = await harness.newPage({
      firstRun: true,
      clockAt: Date.now(),
      seed: { ...signedInSeed(), 'kestrin:walkthrough_completed': 'true' },
      cloudUrl: harness.cloud.url,
    });
    await page.setViewportSize({ width, height });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    // The hints come 1.2 s after the start, the toast with them.
    await page.clock.runFor(1_300);
    await expect.poll(() => page.getByTestId('feature-hint').count()).toBe(3);
    await page.getByTestId('hotkey-toast').waitFor();
    const toast = await boxes(page, ['[data-testid="hotkey-toast"]']);
    expect(toast).toHaveLength(1);
    expect(collisions(toast, await boxes(page, ['[data-testid="feature-hint"]']))).toEqual([]);

    // The first prompt, typed and sent from the keyboard while both show.
    await page.clock.runFor(600);
    await page.keyboard.type('What did we decide about the launch date of the project?');
    await page.keyboard.press('Enter');
    await page.getByTestId('prompt-bubble').waitFor();
    await page.clock.runFor(400);
    const [shownToast, hints, prompts] = await Promise.all([
      boxes(page, ['[data-testid="hotkey-toast"]']),
      boxes(page, ['[data-testid="feature-hint"]']),
      boxes(page, ['[data-testid="prompt-bubble"]']),
    ]);
    expect(shownToast).toHaveLength(1);
    expect(prompts).toHaveLength(1);
    expect([...collisions(shownToast, prompts), ...collisions(hints, prompts), ...collisions(shownToast, hints)]).toEqual([]);
    await page.screenshot({ path: screenshotPath(`first-start-${width}x${height}.png`), animations: 'disabled' });
  });
});
