import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DEFAULT_USER } from '../../../../../tests/e2e/cloud-standin/server.mjs';
import { useHarness, native, screenshotPath, type Harness } from './support/harness';

const T0 = Date.UTC(2025, 5, 2, 9, 0, 0);
let harness: Harness;
useHarness((h) => (harness = h), { policy: false });

function pageViews() {
  return harness.cloud
    .events()
    .filter((event) => event.event === 'Page Viewed')
    .map((event) => [event.properties.path, event.properties.page_name]);
}

/** Local storage of a user who signed in by e-mail within the last few minutes. */
function signedInSeed(expiresAt: number) {
  const tokens = harness.cloud.issueTokens(DEFAULT_USER.email);
  return {
    'kestrin-auth-token': tokens.access_token,
    'kestrin-auth-expiry': String(expiresAt),
    'kestrin-refresh-token': tokens.refresh_token,
  };
}

describe('start-up', () => {
  it('a signed-out start checks the session, then shows the sign-in page without the frame controls', async () => {
    const { page } = await harness.newPage({ clockAt: T0 });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await expect(page.getByRole('button', { name: 'New Chat' }).count()).resolves.toBe(0);
    await expect(page.getByRole('link', { name: 'Rulesets' }).count()).resolves.toBe(0);
    await expect(page.locator('[data-hint="model-selector"]').count()).resolves.toBe(0);
    await expect(page.getByTestId('top-bar').count()).resolves.toBe(1);
    await page.clock.runFor(20_000);
    const { emitted } = await native(page);
    expect(emitted.filter((e) => e.event === 'user_authenticated')).toEqual([]);
    await expect.poll(pageViews).toEqual([
      ['/', 'Canvas'],
      ['/login', 'Login'],
    ]);
    expect(harness.aborted).toEqual([]);
  });

  it('a signed-in start reaches the canvas frame and releases the start-up gate once, 3 s after load', async () => {
    const seed = signedInSeed(T0 + 600_000);
    const { page } = await harness.newPage({ clockAt: T0, seed });
    const consoleLines: string[] = [];
    page.on('console', (message) => consoleLines.push(message.text()));
    await page.goto(harness.app.url);
    await page.getByRole('button', { name: 'New Chat' }).waitFor();
    await page.getByRole('link', { name: 'Rulesets' }).waitFor();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await page.clock.runFor(3_000);
    await page.clock.runFor(30_000);
    const { emitted } = await native(page);
    const gate = emitted.filter((e) => e.event === 'user_authenticated');
    expect(gate).toHaveLength(1);
    expect(gate[0].payload).toEqual({});
    expect(gate[0].at - T0).toBeGreaterThanOrEqual(3_000);

    // The model list came from the service, without credentials.
    await page.locator('[data-hint="model-selector"]').getByText('Gemini 2.5 Pro').waitFor();
    const modelCalls = harness.cloud.requests().filter((r) => r.path === '/v1/models');
    expect(modelCalls).toHaveLength(1);
    expect(modelCalls[0].headers.authorization).toBeUndefined();
    // Analytics reach the stand-in in batches of their own, a while after the page views.
    await expect.poll(() => pageViews()).toEqual([['/', 'Canvas']]);

    // The selector lists the service's models by provider; an unreleased one cannot be chosen.
    await page.locator('[data-hint="model-selector"]').click();
    await page
      .getByRole('option', { name: /GPT Next/ })
      .getByText('Coming soon')
      .waitFor();
    expect(await page.getByRole('option', { name: /GPT Next/ }).isDisabled()).toBe(true);
    await page.screenshot({ path: screenshotPath('model-list-light.png'), animations: 'disabled' });
    await page.getByRole('option', { name: /Claude Sonnet/ }).click();
    await page.locator('[data-hint="model-selector"]').getByText('Claude Sonnet').waitFor();
    await expect
      .poll(() =>
        harness.cloud
          .events()
          .filter((e) => e.event === 'Model Selected')
          .map((e) => e.properties),
      )
      .toEqual([expect.objectContaining({ model_id: 'claude-sonnet', model_name: 'Claude Sonnet', provider: 'Anthropic' })]);
    expect(harness.aborted).toEqual([]);

    // The page logged its start, but never a token.
    expect(consoleLines.join('\n')).toContain('[useAuth] Initial auth state: authenticated as ada@example.com');
    for (const secret of [seed['kestrin-auth-token'], seed['kestrin-refresh-token']]) {
      expect(consoleLines.join('\n')).not.toContain(secret);
    }
  });

  it('the native program can send the window to a route; an unknown one shows the not-found page', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(Date.now() + 600_000) });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await page.waitForFunction(() => (window as any).__fakeNative.listening('navigate'));
    await page.evaluate(() => (window as any).__fakeNative.send('navigate', '/settings'));
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.evaluate(() => (window as any).__fakeNative.send('navigate', ''));
    await page.evaluate(() => (window as any).__fakeNative.send('navigate', '/no-such-page'));
    await page.getByText('Page not found').waitFor();
    await page.getByRole('link', { name: 'Back to home' }).click();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await expect.poll(pageViews).toEqual([
      ['/', 'Canvas'],
      ['/settings', 'Settings'],
      ['/no-such-page', 'Unknown'],
      ['/', 'Canvas'],
    ]);
  });

  it('a double-click on the top bar maximises and restores the window', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(Date.now() + 600_000) });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    const bar = page.getByTestId('top-bar');
    await bar.dblclick({ position: { x: 400, y: 20 } });
    await bar.dblclick({ position: { x: 400, y: 20 } });
    await expect
      .poll(async () => (await native(page)).calls.map((c) => c.cmd).filter((cmd) => cmd === 'plugin:window|maximize' || cmd === 'plugin:window|unmaximize'))
      .toEqual(['plugin:window|maximize', 'plugin:window|unmaximize']);
    await expect
      .poll(() =>
        harness.cloud
          .events()
          .map((e) => e.event)
          .filter((name) => name.startsWith('Window ')),
      )
      .toEqual(['Window Maximized', 'Window Restored']);
  });
});

describe('offline gate', () => {
  it('with the network down and no session confirmed after 15 s it waits, and reloads when the network returns', async () => {
    // A hosted session that has run out must be renewed before it can be
    // reported, and the hosted service cannot be reached.
    const expired = {
      access_token: 'hosted-access',
      refresh_token: 'hosted-refresh',
      expires_at: Math.floor(T0 / 1000) - 60,
      user: { id: 'hosted-user', email: 'grace@example.com' },
    };
    const { page, context } = await harness.newPage({
      clockAt: T0,
      seed: { 'kestrin-hosted-auth-session': JSON.stringify(expired) },
    });
    harness.cloud.script({ faults: [{ path: '/auth/v1/token', drop: true }] });
    await page.goto(harness.app.url);
    await page.getByText('Checking authentication...').waitFor();
    // The renewal is on its way (and hangs) before the network goes: one
    // that had not left yet would fail at once, and the check end early.
    await expect.poll(() => harness.cloud.requests().filter((r) => r.path === '/auth/v1/token').length).toBeGreaterThan(0);
    await context.setOffline(true);
    await page.clock.runFor(14_000);
    await page.getByText('Checking authentication...').waitFor();
    await page.clock.runFor(1_500);
    await page.getByText('Waiting for an internet connection…').waitFor();
    await page.getByText('Kestrin launched before your network was ready. It will reconnect automatically.').waitFor();
    expect(harness.aborted).toEqual([]);
    expect(harness.cloud.requests().filter((r) => r.path === '/auth/v1/token').length).toBeGreaterThan(0);

    await page.evaluate(() => ((window as any).__beforeReload = true));
    const reloaded = page.waitForEvent('load');
    await context.setOffline(false);
    await reloaded;
    expect(await page.evaluate(() => (window as any).__beforeReload)).toBeUndefined();
  });
});

describe('appearance', () => {
  async function frameColours(page: Page) {
    return page.evaluate(() => ({
      root: document.documentElement.className,
      background: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.body).color,
    }));
  }

  it('a dark choice paints dark from the first frame after a reload; light and dark frames are saved', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(Date.now() + 600_000) });
    // Every class the root element takes, and what the first frames show.
    // The script runs before the document is parsed, so it watches for the
    // root element to appear.
    await page.addInitScript(() => {
      const w = window as any;
      w.__rootClasses = [];
      new MutationObserver((records) => {
        for (const record of records) {
          if (record.target !== document.documentElement) continue;
          if (record.type === 'attributes') w.__rootClasses.push(record.oldValue ?? '');
        }
      }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
      const firstFrame = () => {
        if (!document.body) {
          w.__frameBeforeBody ??= document.documentElement?.className ?? null;
          requestAnimationFrame(firstFrame);
          return;
        }
        w.__firstFrame = {
          root: document.documentElement.className,
          background: getComputedStyle(document.body).backgroundColor,
        };
      };
      requestAnimationFrame(firstFrame);
    });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await page.locator('[data-hint="model-selector"]').getByText('Gemini 2.5 Pro').waitFor();
    const light = await frameColours(page);
    expect(light.root).toBe('light');
    expect(light.background).toBe('rgb(249, 249, 248)');
    await page.screenshot({ path: screenshotPath('frame-light.png'), animations: 'disabled' });

    // What choosing "Dark" in the appearance settings stores: the pre-paint
    // record in local storage and the preferences file.
    await page.evaluate(async () => {
      const record = JSON.parse(localStorage.getItem('canvas:preferences') ?? '{}');
      localStorage.setItem('canvas:preferences', JSON.stringify({ ...record, theme: 'dark' }));
      await (window as any).__KESTRIN_INTERNALS__.invoke('preferences_set', { key: 'theme', value: 'dark' });
    });
    await page.reload();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await page.locator('[data-hint="model-selector"]').getByText('Gemini 2.5 Pro').waitFor();
    const first = await page.evaluate(() => {
      const w = window as any;
      return { classes: [...w.__rootClasses, document.documentElement.className], beforeBody: w.__frameBeforeBody, frame: w.__firstFrame };
    });
    // Written "light" in the document, turned dark by the pre-paint script, never light again.
    // (An empty class only exists inside one script, between removing a class and adding one.)
    const states = first.classes.filter((c: string) => c !== '');
    expect(states[0]).toBe('light');
    expect(states.length).toBeGreaterThan(1);
    expect(states.slice(1).every((c: string) => c === 'dark')).toBe(true);
    expect([undefined, 'dark']).toContain(first.beforeBody);
    expect(first.frame).toEqual({ root: 'dark', background: 'rgb(21, 21, 20)' });
    const dark = await frameColours(page);
    expect(dark).toEqual({ root: 'dark', background: 'rgb(21, 21, 20)', text: 'rgb(232, 232, 232)' });
    await page.screenshot({ path: screenshotPath('frame-dark.png'), animations: 'disabled' });
  });
});

describe('widget document', () => {
  it('loads its own entry, paints no background and sends no analytics', async () => {
    const { page } = await harness.newPage({ label: 'widget' });
    const errors: string[] = [];
    const requested: string[] = [];
    page.on('pageerror', (error) => errors.push(error.message));
    page.on('request', (request) => requested.push(request.url()));
    await page.goto(`${harness.app.url}/widget.html`);
    await page.getByTestId('widget-root').waitFor({ state: 'attached' });
    const look = await page.evaluate(() => ({
      html: getComputedStyle(document.documentElement).backgroundColor,
      body: getComputedStyle(document.body).backgroundColor,
      scripts: [...document.querySelectorAll('script[type="module"]')].map((s) => s.getAttribute('src')),
    }));
    expect(look.html).toBe('rgba(0, 0, 0, 0)');
    expect(look.body).toBe('rgba(0, 0, 0, 0)');
    expect(look.scripts).toEqual([expect.stringMatching(/^\/assets\/widget-[\w-]{8}\.js$/)]);
    expect(errors).toEqual([]);
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(requested.filter((url) => !url.startsWith(`${harness.app.url}/`))).toEqual([]);
  });
});
