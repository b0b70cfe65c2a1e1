// Narrow and short windows: the sidebar never lies over the page's content,
// signed-out pages carry none of the signed-in controls, and the sign-up
// form's logo stays below the bar at 600 px of height.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshotPath, signedInSeed, useHarness, type Harness } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

const line = (event: Record<string, unknown>) => `${JSON.stringify(event)}\n`;

function navigate(page: Page, route: string) {
  return page.evaluate((path) => (window as any).__fakeNative.send('navigate', path), route);
}

/** What of the page's content lies under the sidebar: text, headings, controls and answer nodes that share its box. */
function underSidebar(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const nav = document.querySelector('nav[aria-label="Sidebar"]')!.getBoundingClientRect();
    return [...document.querySelectorAll('main h1, main h2, main h3, main p, main button, main a, main label, main [data-node-id]')]
      .filter((element) => {
        const r = element.getBoundingClientRect();
        if (r.width === 0 || r.height === 0 || element.closest('[data-testid="prompt-input"], .sr-only')) return false;
        return r.left < nav.right && r.right > nav.left && r.top < nav.bottom && r.bottom > nav.top;
      })
      .map((element) => `${element.tagName}: ${(element.textContent ?? '').trim().slice(0, 40)}`);
  });
}

describe('at 800×600', () => {
  it('the sidebar never overlaps the content column of the canvas, the settings or the rule libraries', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(harness.cloud), cloudUrl: harness.cloud.url, memories: [] });
    await page.setViewportSize({ width: 800, height: 600 });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    harness.cloud.script({
      config: {
        streamScenarios: [
          {
            chunks: [
              line({
                type: 'section_complete',
                index: 0,
                components: [
                  { componentType: 'hero_section', props: { title: 'Quarterly plan', subtitle: 'Where we stand' } },
                  { componentType: 'smart_text', content: 'A first paragraph that runs the whole width of the column, from its left edge to its right.' },
                ],
              }),
            ],
          },
        ],
      },
    } as any);
    await page.getByLabel('Prompt').fill('Plan?');
    await page.getByRole('button', { name: 'Send' }).click();
    await page.getByText('A first paragraph').waitFor();
    // Scrolled to the top, where the sidebar sits beside the first nodes.
    await page.evaluate(() => window.scrollTo(0, 0));
    expect(await underSidebar(page)).toEqual([]);
    // The sidebar's controls keep their names while only their icons show.
    for (const name of ['New Chat', 'Toggle chat history']) await page.getByRole('button', { name }).waitFor();
    await page.screenshot({ path: screenshotPath('narrow-canvas.png'), animations: 'disabled' });

    await navigate(page, '/settings?section=context');
    await page.getByRole('region', { name: 'Context' }).waitFor();
    expect(await underSidebar(page)).toEqual([]);
    await navigate(page, '/rulesets');
    await page.getByRole('heading', { name: 'Rulesets', level: 1 }).waitFor();
    expect(await underSidebar(page)).toEqual([]);
  });

  it('signed-out pages show none of the signed-in controls, and the sign-up logo stays below the bar', async () => {
    const { page } = await harness.newPage();
    await page.setViewportSize({ width: 800, height: 600 });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    for (const [route, text] of [
      ['/forgot-password', 'Reset your password'],
      ['/reset-password', 'Set new password'],
      ['/verify-email', 'Sign in'],
      ['/no-such-page', 'Page not found'],
    ]) {
      await navigate(page, route);
      await page.getByText(text).first().waitFor();
      for (const name of ['New Chat', 'Settings', 'Toggle chat history']) expect(await page.getByRole('button', { name }).count(), `${name} on ${route}`).toBe(0);
      expect(await page.getByRole('link', { name: 'Rulesets' }).count(), `Rulesets on ${route}`).toBe(0);
      expect(await page.getByRole('navigation', { name: 'Sidebar' }).count()).toBe(0);
    }
    await navigate(page, '/login');
    await page.getByRole('button', { name: 'Create one' }).click();
    await page.getByRole('heading', { name: 'Create account' }).waitFor();
    const [bar, logo] = await page.evaluate(() => [
      document.querySelector('[data-testid="top-bar"]')!.getBoundingClientRect().bottom,
      document.querySelector('main h1')!.parentElement!.firstElementChild!.getBoundingClientRect().top,
    ]);
    expect(logo).toBeGreaterThanOrEqual(bar);
  });
});
