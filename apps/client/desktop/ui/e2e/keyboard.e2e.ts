// The interface by keyboard alone: every dialog takes the focus when it opens,
// keeps Tab inside, closes on Escape (where closing is allowed) and gives the
// focus back to what opened it; menus open from their button, move with the
// arrows and close on Escape. Each state visited is also checked by axe.

import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { calls, native, useHarness, type Harness, type PageOptions, signedInSeed as seedSignedIn } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

const signedInSeed = () => seedSignedIn(harness.cloud);

async function openSignedIn(options: PageOptions = {}) {
  const { page } = await harness.newPage({ ...options, seed: { ...signedInSeed(), ...(options.seed ?? {}) } });
  await page.goto(harness.app.url);
  await page.getByRole('heading', { name: 'Canvas' }).waitFor();
  return page;
}

/** Whether the element that has the focus lies inside the locator's element. */
function focusInside(target: Locator): Promise<boolean> {
  return target.evaluate((element) => element.contains(document.activeElement));
}

/** The accessible name (or text) of the element that has the focus. */
function focusedName(page: Page): Promise<string> {
  return page.evaluate(() => {
    const element = document.activeElement as HTMLElement | null;
    // Focus on the body is no element's: its text holds every name on the page.
    if (!element || element === document.body) return '';
    return (element.getAttribute('aria-label') ?? element.textContent ?? '').trim();
  });
}

/** Focus moved into the dialog, and twice its Tab stops forwards and backwards never leave it. */
async function expectFocusTrapped(page: Page, dialog: Locator) {
  await expect.poll(() => focusInside(dialog)).toBe(true);
  const stops = await dialog.evaluate(
    (element) => element.querySelectorAll('button:not([disabled]), input:not([disabled]), textarea:not([disabled]), a[href], [tabindex="0"]').length,
  );
  for (const key of ['Tab', 'Shift+Tab']) {
    for (let i = 0; i < 2 * stops + 2; i++) {
      await page.keyboard.press(key);
      expect(await focusInside(dialog)).toBe(true);
    }
  }
  await harness.checkAccessibility(page, 'dialog open');
}

const library = (id: string, name: string) => ({
  id,
  workspaceId: '00000000-0000-0000-0000-000000000001',
  ownerId: '00000000-0000-0000-0000-000000000001',
  name,
  description: 'Style\n\n---\n\nUse British spelling in every answer, keep paragraphs short, and cite the source file of every fact you state.',
  version: '1.0',
  status: 'active',
  createdAt: new Date().toISOString(),
  updatedAt: new Date().toISOString(),
});

describe('keyboard and focus', () => {
  it('Enter sends a reviewed prompt: the focus stays in the prompt and the live region announces the answer', async () => {
    const chunk = {
      id: '5f0c3c52-95a1-4e4b-9d43-0c9b6a1f2e11',
      type: 'document',
      title: 'Roadmap',
      content: 'Launch on the 3rd',
      source: 'roadmap.md',
      appName: 'Editor',
      relevance: 0.7,
    };
    const page = await openSignedIn({ cloudUrl: harness.cloud.url, contextResults: [{ sessionId: 'ticket', chunks: [chunk], proposals: [], history: [], totalTokens: 3 }] });
    const line = (event: Record<string, unknown>) => `${JSON.stringify(event)}\n`;
    const answer = [
      '## We launch on the **3rd**.\n',
      'Packing starts on Monday.\n',
      line({ type: 'section_complete', index: 0, components: [{ componentType: 'alert_banner', props: { intent: 'info', title: 'Note' }, content: 'Bring the slides' }] }),
    ];
    harness.cloud.script({
      config: { streamScenarios: [{ chunks: [line({ type: 'content', text: answer[0] }), line({ type: 'content', text: answer[1] }), answer[2]], delayMs: 400 }] },
    } as any);
    const prompt = page.getByLabel('Prompt');
    const announcer = page.getByTestId('chat-announcer');
    const focusedIsPrompt = () => prompt.evaluate((element) => element === document.activeElement);

    // Typing with nothing focused opens the prompt; Enter asks for context.
    await page.keyboard.type('When do we launch?');
    await expect.poll(focusedIsPrompt).toBe(true);
    await page.keyboard.press('Enter');
    await page.getByRole('region', { name: 'Context review' }).getByText('Roadmap', { exact: true }).waitFor();
    await expect.poll(focusedIsPrompt).toBe(true);
    // The second Enter sends with the review's approvals, and leaves no line feed behind.
    await page.keyboard.press('Enter');
    await expect.poll(() => announcer.textContent()).toBe('Answering…');
    expect(await focusedIsPrompt()).toBe(true);
    await page.getByTestId('prompt-node').filter({ hasText: 'When do we launch?' }).waitFor();
    await expect.poll(() => announcer.textContent()).toBe('We launch on the 3rd.');
    expect(await focusedIsPrompt()).toBe(true);
    expect(await prompt.inputValue()).toBe('');
    expect(await (await native(page)).calls.filter((c) => c.cmd === 'approve_context_chunks').map((c) => c.args.approvedChunkIds)).toEqual([[chunk.id]]);
    expect(harness.cloud.requests().filter((r) => r.path === '/v1/canvas/stream')).toHaveLength(1);
    // The chat has one live region; nothing inside an answer interrupts as an alert.
    await page.getByTestId('answer-node').filter({ hasText: 'Bring the slides' }).waitFor();
    expect(await page.getByTestId('canvas-nodes').locator('[role="alert"], [aria-live="assertive"]').count()).toBe(0);
    expect(await page.locator('main [aria-live="polite"]').count()).toBe(1);
  });

  it('the history drawer takes the focus, keeps Tab inside, moves with the arrows and gives the focus back on Escape', async () => {
    const stamp = new Date().toISOString();
    const conversations = ['Budget plan', 'Trip to Rome'].map((title, i) => ({
      id: `7d1c2f4e-0000-4000-8000-00000000000${i + 1}`,
      workspaceId: 'w',
      ownerId: 'o',
      title,
      status: 'active',
      createdAt: stamp,
      updatedAt: stamp,
    }));
    const page = await openSignedIn({ seed: { __fake_native_state: JSON.stringify({ preferences: { theme: 'system' }, maximized: false, conversations }) } });
    const toggle = page.getByRole('button', { name: 'Toggle chat history' });
    await toggle.focus();
    await page.keyboard.press('Enter');
    const drawer = page.getByRole('dialog', { name: 'Chat history' });
    await drawer.getByText('Trip to Rome').waitFor();
    await expect.poll(() => focusedName(page)).toBe('Search conversations');
    // Nothing behind the drawer can be reached or read while it is open.
    expect(await page.getByRole('button', { name: 'New Chat' }).count()).toBe(0);
    await expectFocusTrapped(page, drawer);

    // The arrows walk the rows in the order shown.
    const rows = await drawer.locator('[data-history-item]').evaluateAll((items) => items.map((item) => item.getAttribute('data-history-item')));
    expect(rows).toHaveLength(2);
    await page.getByRole('searchbox', { name: 'Search conversations' }).focus();
    const focusedRow = () => drawer.locator('[data-focused]').getAttribute('data-history-item');
    await page.keyboard.press('ArrowDown');
    await expect.poll(focusedRow).toBe(rows[0]);
    await page.keyboard.press('ArrowDown');
    await expect.poll(focusedRow).toBe(rows[1]);
    await page.keyboard.press('ArrowUp');
    await expect.poll(focusedRow).toBe(rows[0]);
    // The keyboard focus goes with it (a roving tab stop), so a screen reader reads the row.
    const focusInRow = () => page.evaluate(() => document.activeElement?.closest('[data-history-item]')?.getAttribute('data-history-item') ?? null);
    await expect.poll(focusInRow).toBe(rows[0]);

    // The row's menu, named after its conversation, opens from its button and closes on Escape, the drawer staying open.
    const more = drawer.getByRole('button', { name: 'More options for Trip to Rome' });
    await more.focus();
    await page.keyboard.press('Enter');
    const menu = page.getByRole('menu');
    await menu.waitFor();
    await expect.poll(() => focusedName(page)).toBe('Rename');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focusedName(page)).toBe('Delete');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await expect.poll(() => focusedName(page)).toBe('More options for Trip to Rome');
    expect(await drawer.count()).toBe(1);

    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'detached' });
    await expect.poll(() => focusedName(page)).toBe('Toggle chat history');
    await page.getByRole('button', { name: 'New Chat' }).waitFor();
  });

  it('Rename renames a conversation inline through the store, Escape cancels, and a deleted row hands the focus to its neighbour', async () => {
    const stamp = new Date().toISOString();
    const conversations = ['Budget plan', 'Trip to Rome', 'Old notes'].map((title, i) => ({
      id: `7d1c2f4e-0000-4000-8000-00000000001${i + 1}`,
      workspaceId: 'w',
      ownerId: 'o',
      title,
      status: 'active',
      createdAt: stamp,
      updatedAt: stamp,
    }));
    const page = await openSignedIn({ seed: { __fake_native_state: JSON.stringify({ preferences: { theme: 'system' }, maximized: false, conversations }) } });
    await page.getByRole('button', { name: 'Toggle chat history' }).click();
    const drawer = page.getByRole('dialog', { name: 'Chat history' });
    await drawer.getByText('Trip to Rome').waitFor();
    const rowOf = (title: string) => drawer.locator('[data-history-item]').filter({ hasText: title });
    const focusInRow = () => page.evaluate(() => document.activeElement?.closest('[data-history-item]')?.textContent ?? document.activeElement?.tagName ?? null);
    const rename = async (title: string) => {
      await drawer.getByRole('button', { name: `More options for ${title}` }).focus();
      await page.keyboard.press('Enter');
      await expect.poll(() => focusedName(page)).toBe('Rename');
      await page.keyboard.press('Enter');
      const field = drawer.getByRole('textbox', { name: `Rename ${title}` });
      await expect.poll(() => field.evaluate((el) => el === document.activeElement)).toBe(true);
      return field;
    };

    // Escape drops the edit and keeps the drawer.
    await rename('Trip to Rome');
    await page.keyboard.type('Never kept');
    await page.keyboard.press('Escape');
    await drawer.getByRole('textbox').waitFor({ state: 'detached' });
    expect(await drawer.count()).toBe(1);
    expect(await calls(page, 'conv_update_title')).toEqual([]);

    // Enter keeps the new title: stored by the store's title command, shown in the row, the focus back on it.
    await rename('Trip to Rome');
    await page.keyboard.type('Rome in May');
    await page.keyboard.press('Enter');
    await rowOf('Rome in May').waitFor();
    expect(await calls(page, 'conv_update_title')).toEqual([{ id: conversations[1].id, title: 'Rome in May' }]);
    await expect.poll(focusInRow).toContain('Rome in May');

    // Deleting a row from its menu moves the focus to the next row, inside the open drawer.
    const before = await drawer.locator('[data-history-item]').allTextContents();
    const victim = before.findIndex((text) => text.includes('Rome in May'));
    await drawer.getByRole('button', { name: 'More options for Rome in May' }).focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => focusedName(page)).toBe('Rename');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focusedName(page)).toBe('Delete');
    await page.keyboard.press('Enter');
    await rowOf('Rome in May').waitFor({ state: 'detached' });
    const neighbour = before[victim + 1] ?? before[victim - 1];
    await expect.poll(focusInRow).toBe(neighbour);
    expect(await drawer.count()).toBe(1);
  });

  it('the rule library menu moves with the arrows, closes on Escape, and its editor dialog traps and returns the focus', async () => {
    const page = await openSignedIn({ ruleLibraries: [library('7d4f7c3a-0000-4000-8000-0000000000a1', 'House style')] });
    await page.getByRole('link', { name: 'Rulesets' }).click();
    await page.getByRole('heading', { name: 'Rulesets', level: 1 }).waitFor();
    const actions = page.getByRole('button', { name: 'Ruleset actions' });
    await actions.focus();
    await page.keyboard.press('ArrowDown');
    const menu = page.getByRole('menu');
    await menu.waitFor();
    await expect.poll(() => focusedName(page)).toBe('Edit');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focusedName(page)).toBe('Share');
    await page.keyboard.press('ArrowDown');
    await expect.poll(() => focusedName(page)).toBe('Delete');
    await harness.checkAccessibility(page, 'ruleset menu open');
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
    await expect.poll(() => focusedName(page)).toBe('Ruleset actions');

    await page.keyboard.press('Enter');
    await menu.waitFor();
    await expect.poll(() => focusedName(page)).toBe('Edit');
    await page.keyboard.press('Enter');
    const editor = page.getByRole('dialog', { name: 'Edit Ruleset' });
    await editor.waitFor();
    await expectFocusTrapped(page, editor);
    await page.keyboard.press('Escape');
    await editor.waitFor({ state: 'detached' });
    await expect.poll(() => focusedName(page)).toBe('Ruleset actions');
  });

  it('a settings confirmation takes, keeps and returns the focus; Escape cancels it', async () => {
    const memories = [
      {
        id: 'm1',
        sourceType: 'file',
        sourcePath: 'file:///home/ada/plan.md',
        appName: 'Editor',
        bundleId: null,
        chunkCount: 2,
        contentSize: 900,
        ingestedAt: new Date().toISOString(),
      },
    ];
    const page = await openSignedIn({ memories });
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('button', { name: 'Memories' }).click();
    const wipe = page.getByRole('button', { name: 'Wipe all' });
    await wipe.focus();
    await page.keyboard.press('Enter');
    const confirm = page.getByRole('dialog', { name: 'Wipe all memories?' });
    await confirm.waitFor();
    await expectFocusTrapped(page, confirm);
    await page.keyboard.press('Escape');
    await confirm.waitFor({ state: 'detached' });
    await expect.poll(() => focusedName(page)).toBe('Wipe all');
  });

  it('the restart prompt takes the focus and Escape means "Restart Later", giving the focus back', async () => {
    const page = await openSignedIn({ updateCheck: { available: true, version: '1.4.0' } });
    const download = page.getByRole('status', { name: 'Update available' }).getByRole('button', { name: 'Download' });
    await download.focus();
    await page.keyboard.press('Enter');
    await page.getByRole('status', { name: 'Downloading update' }).waitFor();
    await page.evaluate(() => (window as any).__fakeNative.finishDownload());
    const prompt = page.getByRole('dialog', { name: 'Update Ready' });
    await prompt.waitFor();
    await expectFocusTrapped(page, prompt);
    await page.keyboard.press('Escape');
    await prompt.waitFor({ state: 'detached' });
    await expect.poll(() => harness.cloud.events().filter((e) => e.event === 'Update Ready Restart Later').length).toBe(1);
    // The focus is back on the page, not dropped on the body.
    await expect.poll(() => page.evaluate(() => document.activeElement !== document.body)).toBe(true);
  });

  it('the model list opens on the chosen model, moves with the arrows past models not released, and chooses with Enter', async () => {
    const page = await openSignedIn();
    const selector = page.locator('[data-hint="model-selector"]');
    await selector.getByText('Gemini 2.5 Pro').waitFor();
    await selector.focus();
    await page.keyboard.press('Enter');
    const list = page.getByRole('listbox', { name: 'Models' });
    await list.waitFor();
    await expect.poll(() => focusedName(page)).toContain('Gemini 2.5 Pro');
    const names = await list.getByRole('option').evaluateAll((options) => options.map((option) => [option.textContent ?? '', (option as HTMLButtonElement).disabled] as const));
    // Walk down to the end: every stop is a model that can be chosen, in list order.
    const reachable = names.filter(([, disabled]) => !disabled).map(([name]) => name);
    const start = reachable.findIndex((name) => name.includes('Gemini 2.5 Pro'));
    for (const expected of reachable.slice(start + 1)) {
      await page.keyboard.press('ArrowDown');
      await expect.poll(() => focusedName(page)).toBe(expected);
    }
    await harness.checkAccessibility(page, 'model list open');
    await page.keyboard.press('Home');
    await expect.poll(() => focusedName(page)).toBe(reachable[0]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await list.waitFor({ state: 'detached' });
    await selector.getByText(reachable[1].replace('Coming soon', '').trim()).waitFor();
    // The focus goes back to the selector a moment after the list is gone.
    await expect.poll(() => selector.evaluate((button) => button === document.activeElement)).toBe(true);
    await page.keyboard.press('Enter');
    await list.waitFor();
    await page.keyboard.press('Escape');
    await list.waitFor({ state: 'detached' });
    await expect.poll(() => selector.evaluate((button) => button === document.activeElement)).toBe(true);
  });

  it('the messages are read out, F8 reaches them, Escape dismisses the focused one and a swipe to the right another', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(), clockAt: Date.now() });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    // Every text that a live region comes to hold, as the page changes.
    await page.evaluate(() => {
      const heard: string[] = ((window as any).__heard = []);
      new MutationObserver(() => {
        for (const region of document.querySelectorAll('[aria-live]:not([aria-live="off"])')) {
          const text = (region.textContent ?? '').trim();
          if (text && !heard.includes(text)) heard.push(text);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.keyboard.type('h');
    const mcp = page.getByRole('button', { name: 'MCP' });
    await mcp.waitFor();
    // Time stands still from here on: the messages stay until the focus holds them.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10_000);
    await mcp.click();
    await mcp.click();
    const toasts = page.getByTestId('toast');
    await expect.poll(() => toasts.count()).toBe(2);
    await page.clock.runFor(100);
    await expect.poll(() => page.evaluate(() => (window as any).__heard as string[])).toContain('Notification Coming soon MCP tool-calling is coming soon.');

    // F8 takes the focus to them; while it is there, their time stands still.
    const region = page.getByRole('region', { name: 'Notifications (F8)' });
    await page.keyboard.press('F8');
    await expect.poll(() => focusInside(region)).toBe(true);
    await page.clock.resume();
    await harness.checkAccessibility(page, 'messages holding the focus');
    expect(await toasts.count()).toBe(2);

    // Tab goes to a message; Escape takes that one away and keeps the focus with the rest.
    const messages = page.locator('[data-testid="floating-stack"] li');
    const before = await messages.count();
    await page.keyboard.press('Tab');
    await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('LI');
    await page.keyboard.press('Escape');
    await expect.poll(() => messages.count()).toBe(before - 1);
    expect(await focusInside(region)).toBe(true);

    // A message dragged to the left stays; one dragged to the right goes.
    const count = await toasts.count();
    expect(count).toBeGreaterThanOrEqual(1);
    const drag = async (dx: number) => {
      const box = (await toasts.last().boundingBox())!;
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + box.width / 2, y);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + dx, y, { steps: 8 });
      await page.mouse.up();
    };
    const width = (await toasts.last().boundingBox())!.width;
    await drag(-(width / 2 + 20));
    expect(await toasts.count()).toBe(count);
    await drag(150);
    await expect.poll(() => toasts.count()).toBe(count - 1);
  });

  it('the first-run walkthrough holds the focus and cannot be dismissed by Escape', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(), firstRun: true });
    await page.goto(harness.app.url);
    const walkthrough = page.getByRole('dialog', { name: 'Welcome to Kestrin' });
    await walkthrough.waitFor();
    await expectFocusTrapped(page, walkthrough);
    await page.keyboard.press('Escape');
    expect(await walkthrough.count()).toBe(1);
    await page.keyboard.press('Enter');
    await walkthrough.getByText('Designed for privacy').waitFor();
  });
});
