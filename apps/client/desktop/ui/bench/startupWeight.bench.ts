// What a start costs in script: the application as it ships (no analytics
// token), started signed in on the canvas (first, and with stored
// conversations in the history), and every script the page fetched
// until the canvas had been idle for a second, with its size compressed by
// gzip -9 as on disk. Run with `npm run bench:ui`; prints its figures,
// asserts nothing about size.

import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { gzipSync } from 'node:zlib';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { signedInSeed, useHarness, type Harness } from '../e2e/support/harness';
import { serveStatic, type StaticServer } from '../e2e/support/staticServer';
import { buildApplication } from '../e2e/globalSetup';

let harness: Harness;
useHarness((h) => (harness = h));

const dist = resolve(import.meta.dirname, '..', '.e2e-dist-untokened');
let shipped: StaticServer;
beforeAll(async () => {
  buildApplication(dist);
  shipped = await serveStatic(dist);
});
afterAll(async () => {
  await shipped?.close();
});

/** A few stored conversations, their last answers in Markdown, as the history lists them at start. */
function storedConversations() {
  const stamp = new Date().toISOString();
  const conversations = Array.from({ length: 3 }, (_, i) => ({
    id: `7d1c2f4e-0000-4000-8000-00000000c00${i}`,
    workspaceId: 'w',
    ownerId: 'o',
    title: `Plan ${i + 1}`,
    status: 'active',
    createdAt: stamp,
    updatedAt: stamp,
  }));
  const turns = conversations.map((conversation, i) => ({
    id: `00000000-0000-4000-8000-00000000c00${i}`,
    convId: conversation.id,
    parentId: null,
    depth: 0,
    version: 1,
    userText: `What is **due** for plan ${i + 1}?`,
    assistantText: `## Plan ${i + 1}\n\nWe decided to **keep** it and [review](https://example.com) it next week.\n\n- owner: Ada\n- due: \`Friday\``,
    l3Content: null,
    contextChunks: [],
    isImportant: false,
    createdAt: stamp,
    payload: null,
  }));
  return JSON.stringify({ preferences: { theme: 'system' }, maximized: false, conversations, turns });
}

describe('start-up weight', () => {
  it.each([
    ['a first start', {}],
    ['a start with stored conversations', { __fake_native_state: storedConversations() }],
  ])('sums the scripts a signed-in start on the canvas loads: %s', async (label, seed) => {
    const { page } = await harness.newPage({ seed: { ...signedInSeed(harness.cloud), ...seed } });
    const scripts = new Set<string>();
    page.on('response', (response) => {
      const url = new URL(response.url());
      if (url.origin === new URL(shipped.url).origin && url.pathname.endsWith('.js')) scripts.add(url.pathname);
    });
    await page.goto(shipped.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    // The history is read at start: with stored conversations its titles and previews are made then.
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __fakeNative: { calls: { cmd: string }[] } }).__fakeNative.calls.some((call) => call.cmd === 'conv_list')))
      .toBe(true);
    await page.waitForLoadState('networkidle');
    const sizes = [...scripts].map((path) => {
      const bytes = readFileSync(resolve(dist, `.${path}`));
      return { path, raw: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
    });
    sizes.sort((a, b) => b.gzip - a.gzip);
    const kB = (n: number) => `${(n / 1000).toFixed(1)} kB`;
    console.log(`[bench] ${label}`);
    for (const size of sizes) console.log(`[bench] ${size.path.padEnd(48)} ${kB(size.raw).padStart(9)} raw ${kB(size.gzip).padStart(9)} gzip -9`);
    const total = sizes.reduce((sum, size) => sum + size.gzip, 0);
    console.log(`[bench] ${'start-up script, gzip -9'.padEnd(48)} ${kB(total)} in ${sizes.length} files`);
    // The figure stands for a start only if the page started.
    expect(sizes.some((size) => size.path.includes('/main-'))).toBe(true);
  });
});
