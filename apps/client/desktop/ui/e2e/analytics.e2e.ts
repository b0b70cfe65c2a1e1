// Usage analytics as the service receives it. The application built with a
// project token signs a user in, takes a prompt through the context review
// and shows the answer; the stand-in then holds the events, the profile and
// the session recording, and none of them carries what the user wrote, what
// the answer said or the memory that was proposed. The application built as
// it ships, without a token, sends nothing at all.

import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DEFAULT_USER } from '../../../../../tests/e2e/cloud-standin/server.mjs';
import { useHarness, type Harness } from './support/harness';
import { serveStatic, type StaticServer } from './support/staticServer';
import { buildApplication, E2E_ANALYTICS_TOKEN } from './globalSetup';

let harness: Harness;
useHarness((h) => (harness = h));

const line = (event: Record<string, unknown>) => `${JSON.stringify(event)}\n`;

// Words that appear nowhere in the interface itself, so a find means a leak.
const PROMPT = 'Zanzibar figures for Ottoline';
const ANSWER = 'Marmalade forecast holds firm';
const MEMORY = {
  id: '7a1c3c52-95a1-4e4b-9d43-0c9b6a1f2e11',
  type: 'document',
  title: 'Quillfeather ledger',
  content: 'Brambleton invoice overdue',
  source: 'ledger.md',
  appName: 'Editor',
  relevance: 0.8,
};
const PRIVATE_WORDS = ['Zanzibar', 'Ottoline', 'Marmalade', 'Quillfeather', 'Brambleton', DEFAULT_USER.password];

/**
 * Signs in by typing, as a user would, then asks the prompt and waits for
 * the answer. Returns the page's clock just before the prompt went out (the
 * answer's own changes to the page come after it; a page that stays still
 * once the answer is shown records nothing later).
 */
async function signInAndAsk(page: Page, url: string): Promise<number> {
  harness.cloud.script({ config: { streamScenarios: [{ chunks: [line({ type: 'content', text: ANSWER })] }] } } as any);
  await page.goto(url);
  await page.getByLabel('Email').pressSequentially(DEFAULT_USER.email);
  await page.getByLabel('Password', { exact: true }).pressSequentially(DEFAULT_USER.password);
  await page.getByRole('button', { name: 'Sign in', exact: true }).click();
  await page.getByRole('heading', { name: 'Canvas' }).waitFor();
  await page.getByLabel('Prompt').pressSequentially(PROMPT);
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByRole('region', { name: 'Context review' }).getByText(MEMORY.title, { exact: true }).waitFor();
  // An element titled with the memory's title: clicking it is an interaction the client captures.
  await page.getByRole('region', { name: 'Context review' }).getByText(MEMORY.title, { exact: true }).click();
  await page.keyboard.press('Escape');
  const sentAt = await page.evaluate(() => Date.now());
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByTestId('answer-node').filter({ hasText: ANSWER }).waitFor();
  return sentAt;
}

/** The signed-in user's identity: the sub claim of the stored access token. */
async function signedInUserId(page: Page): Promise<string> {
  const token = await page.evaluate(() => localStorage.getItem('kestrin-auth-token'));
  return JSON.parse(Buffer.from(token!.split('.')[1], 'base64url').toString()).sub;
}

describe('usage analytics', () => {
  it('a configured build sends events, the profile and a masked recording, and nothing the user wrote or read', async () => {
    const { page } = await harness.newPage({
      cloudUrl: harness.cloud.url,
      contextResults: [{ sessionId: 'ticket', chunks: [MEMORY], proposals: [], history: [], totalTokens: 12 }],
    });
    const sentAt = await signInAndAsk(page, harness.app.url);
    const user = await signedInUserId(page);

    // The recorder sends its batches on an interval: wait until one holds the
    // answer's node being added to the page.
    await expect
      .poll(
        () => harness.cloud.recordings().some((batch) => batch.events.some((event) => event.timestamp >= sentAt && JSON.stringify(event).includes('"data-testid":"answer-node"'))),
        {
          timeout: 60_000,
        },
      )
      .toBe(true);
    await expect.poll(() => harness.cloud.events().some((event) => event.properties.distinct_id === user), { timeout: 30_000 }).toBe(true);
    // A page going away sends "App Closed" as a beacon. The browser tests'
    // interception does not see requests of a page already unloaded, so the
    // page hears that it is being hidden and stays.
    await page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await expect.poll(() => harness.cloud.events().some((event) => event.event === 'App Closed'), { timeout: 30_000 }).toBe(true);

    const events = harness.cloud.events();
    const names = events.map((event) => event.event);
    // The page view at load, the application's own events, and interactions captured by themselves.
    expect(names.filter((name) => name === '$mp_web_page_view')).toHaveLength(1);
    expect(names).toEqual(expect.arrayContaining(['App Opened', 'Page Viewed', 'Sign In', '$identify', '$mp_click', 'App Closed']));
    expect(events.find((event) => event.event === 'Page Viewed' && event.properties.page_name === 'Canvas')?.properties.path).toBe('/');
    expect(events.find((event) => event.event === 'Sign In')?.properties).toMatchObject({ login_method: 'email', success: true, distinct_id: user });
    for (const event of events) {
      expect(event.properties.token).toBe(E2E_ANALYTICS_TOKEN);
      expect(String(event.properties.$current_url)).not.toMatch(/[?#]/);
    }
    // A captured click names the element by its tag and place, never by its text or labels.
    const clicks = events.filter((event) => event.event === '$mp_click');
    expect(clicks.length).toBeGreaterThan(0);
    expect(JSON.stringify(clicks)).not.toMatch(/"\$el_text"|"\$attr-aria-label"|"\$attr-title"|"\$attr-href"/);

    // The profile: through the client, and as the one direct request.
    const profile = harness.cloud
      .analytics()
      .filter((item) => item.kind === 'engage' && item.record.$distinct_id === user)
      .map((item) => item.record);
    expect(profile).toEqual(
      expect.arrayContaining([
        expect.objectContaining({ $token: E2E_ANALYTICS_TOKEN, $set: expect.objectContaining({ $email: DEFAULT_USER.email, $name: 'ada' }) }),
        expect.objectContaining({ $add: { total_sessions: 1 } }),
        expect.objectContaining({ $set_once: { $created: expect.stringMatching(/^\d{4}-\d\d-\d\dT.*Z$/) } }),
      ]),
    );
    const direct = harness.cloud.requests().filter((r) => r.path === '/analytics/engage');
    expect(direct.length).toBeGreaterThan(0);

    // The recording: a full snapshot of the page first, the same user, and every text masked.
    const recordings = harness.cloud.recordings();
    expect(recordings[0].params.seq).toBe('0');
    expect(recordings[0].events.some((event) => event.type === 2)).toBe(true);
    expect(recordings.some((batch) => batch.params.distinct_id === user)).toBe(true);
    const recorded = JSON.stringify(recordings);
    expect(recorded).not.toContain(DEFAULT_USER.email);
    for (const word of PRIVATE_WORDS) expect(JSON.stringify(harness.cloud.analytics())).not.toContain(word);

    // Nothing was fetched from elsewhere (the recorder comes with the application).
    expect(harness.aborted).toEqual([]);
    // Its waits above add up to two minutes on a busy machine: the test's own
    // limit lies beyond them, so a slow recorder fails on its wait, not here.
  }, 180_000);

  describe('the build as it ships, without a project token', () => {
    const dist = resolve(import.meta.dirname, '..', '.e2e-dist-untokened');
    let shipped: StaticServer;
    beforeAll(async () => {
      buildApplication(dist);
      shipped = await serveStatic(dist);
    });
    afterAll(async () => {
      await shipped?.close();
    });

    it('works as usual and sends nothing', async () => {
      const { page } = await harness.newPage({
        cloudUrl: harness.cloud.url,
        contextResults: [{ sessionId: 'ticket', chunks: [MEMORY], proposals: [], history: [], totalTokens: 12 }],
      });
      const lines: string[] = [];
      page.on('console', (message) => lines.push(message.text()));
      await signInAndAsk(page, shipped.url);
      // The client never started: it keeps no identity and no queue in the page.
      const kept = await page.evaluate(() => Object.keys(localStorage).filter((key) => /^(mp_|__mp)/.test(key)));
      expect(kept).toEqual([]);
      expect(lines).toContain('[Telemetry] Analytics off: this build has no project token');
      await page.close({ runBeforeUnload: true });
      await fetch(`${harness.cloud.url}/v1/models`);
      expect(harness.cloud.requests().filter((r) => r.path.startsWith('/analytics'))).toEqual([]);
      expect(harness.cloud.analytics()).toEqual([]);
      expect(harness.aborted).toEqual([]);
    });
  });
});
