import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarness, calls, screenshotPath, type Harness, type PageOptions, signedInSeed as seedSignedIn, eventProperties } from './support/harness';

const WORKSPACE = '00000000-0000-0000-0000-000000000001';
let harness: Harness;
useHarness((h) => (harness = h));

const signedInSeed = () => seedSignedIn(harness.cloud);

function stored(page: Page): Promise<any> {
  return page.evaluate(() => JSON.parse(localStorage.getItem('__fake_native_state')!));
}

function events(name: string) {
  return eventProperties(harness.cloud, name);
}

const library = (id: string, name: string, description: string | null, status: string, updatedAt: string) => ({
  id,
  workspaceId: WORKSPACE,
  ownerId: WORKSPACE,
  name,
  description,
  version: '1.0',
  status,
  createdAt: updatedAt,
  updatedAt,
});

async function openRulesets(options: PageOptions = {}) {
  const { page } = await harness.newPage({ ...options, seed: { ...signedInSeed(), ...(options.seed ?? {}) } });
  await page.goto(harness.app.url);
  await page.getByRole('link', { name: 'Rulesets' }).click();
  await page.getByRole('heading', { name: 'Rulesets', level: 1 }).waitFor();
  return page;
}

const CONTENT = 'Use British spelling in every answer, keep paragraphs short, and cite the source file of every fact you state clearly.';

describe('the rule libraries page', () => {
  it('creates, edits, deactivates, activates again and deletes a library, keeping the directive index in step', async () => {
    const page = await openRulesets();
    await page.getByText('No rulesets yet').waitFor();
    await page.getByText('Rulesets shape every AI response').waitFor();
    await page.getByRole('button', { name: 'Dismiss' }).click();
    await expect.poll(() => page.getByText('Rulesets shape every AI response').count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('kestrin:rulesets_welcomed'))).toBe('true');

    await page.getByRole('button', { name: 'New', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Create Ruleset' });
    await dialog.getByLabel('Title').fill('  House style ');
    await dialog.getByLabel('Description').fill('Style');
    await dialog.getByLabel('Content').fill('x'.repeat(99));
    await dialog.getByText('1 more characters needed — rulesets need enough detail to be matched effectively').waitFor();
    expect(await dialog.getByRole('button', { name: 'Create' }).isDisabled()).toBe(true);
    await dialog.getByLabel('Content').fill(CONTENT);
    await dialog.getByRole('button', { name: 'Create' }).click();
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    await page.getByTestId('ruleset-card').filter({ hasText: 'House style' }).waitFor();
    const [created] = (await stored(page)).ruleLibraries;
    expect(created).toMatchObject({ name: 'House style', description: `Style\n\n---\n\n${CONTENT}`, status: 'active' });
    await expect.poll(async () => (await stored(page)).directives).toEqual([created.id]);
    await expect.poll(() => events('Ruleset Created')).toEqual([{ title_length: 11, content_length: CONTENT.length, has_description: true }]);

    // Editing shows the description and the content apart.
    await page.getByRole('button', { name: 'Ruleset actions' }).click();
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit Ruleset' });
    expect(await edit.getByLabel('Description').inputValue()).toBe('Style');
    expect(await edit.getByLabel('Content').inputValue()).toBe(CONTENT);
    await edit.getByLabel('Description').fill('');
    await edit.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    await expect.poll(async () => (await stored(page)).ruleLibraries[0].description).toBe(CONTENT);
    await expect.poll(() => events('Ruleset Updated')).toEqual([{ ruleset_id: created.id, fields_changed: 'description' }]);

    // Deactivated: archived, out of the index, shown dimmed with Activate, and still listed after a reload.
    await page.getByRole('checkbox', { name: 'Deactivate House style' }).click();
    await page.getByRole('checkbox', { name: 'Activate House style' }).waitFor();
    await expect.poll(async () => (await stored(page)).ruleLibraries[0].status).toBe('archived');
    await expect.poll(async () => (await stored(page)).directives).toEqual([]);
    expect(await page.getByTestId('ruleset-counts').textContent()).toBe('1 total · 0 active');
    await page.reload();
    await page.getByRole('link', { name: 'Rulesets' }).click();
    await page.getByRole('checkbox', { name: 'Activate House style' }).click();
    await page.getByRole('checkbox', { name: 'Deactivate House style' }).waitFor();
    await expect.poll(async () => (await stored(page)).ruleLibraries[0].status).toBe('active');
    await expect.poll(async () => (await stored(page)).directives).toEqual([created.id]);
    await page.screenshot({ path: screenshotPath('rulesets.png') });

    // Deleting removes the directive, then marks the library deleted; it does not come back.
    await page.getByRole('button', { name: 'Ruleset actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const confirm = page.getByRole('dialog', { name: 'Delete Ruleset' });
    await confirm.getByText('Delete "House style"? This cannot be undone.').waitFor();
    await confirm.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('No rulesets yet').waitFor();
    expect((await stored(page)).ruleLibraries[0].status).toBe('deleted');
    expect((await stored(page)).directives).toEqual([]);
    const order = (await page.evaluate(() => (window as any).__fakeNative.calls.map((c: any) => c.cmd))) as string[];
    expect(order.lastIndexOf('delete_directive')).toBeLessThan(order.lastIndexOf('rule_lib_update_status'));
    // The analytics library queues an event before it sends it; a reload at
    // once can leave it unsent, so the event is awaited before the reload.
    await expect.poll(() => events('Ruleset Delete Confirmed'), { timeout: 30_000 }).toEqual([{ ruleset_id: created.id }]);
    await page.reload();
    await page.getByRole('link', { name: 'Rulesets' }).click();
    await page.getByText('No rulesets yet').waitFor();
  });

  it('searches after the typing pauses, reloads the whole list when the text is cleared at once, and reports failures', async () => {
    const page = await openRulesets({
      seed: { 'kestrin:rulesets_welcomed': 'true' },
      ruleLibraries: [
        library('a', 'Tone', `Friendly\n\n---\n\n${CONTENT}`, 'active', '2025-06-01T10:00:00.000Z'),
        library('b', 'Compliance', CONTENT, 'active', '2025-06-01T11:00:00.000Z'),
        library('c', 'Old', CONTENT, 'deleted', '2025-06-01T12:00:00.000Z'),
      ],
    });
    expect(await page.getByTestId('ruleset-card').allTextContents()).toEqual([expect.stringContaining('Compliance'), expect.stringContaining('Tone')]);
    expect(await page.getByText('Rulesets shape every AI response').count()).toBe(0);

    const searchBox = page.getByLabel('Search rulesets');
    await searchBox.fill('tone');
    await searchBox.fill('');
    await expect.poll(async () => (await calls(page, 'rule_lib_list')).length).toBe(2);
    expect(await calls(page, 'search_rule_libraries')).toEqual([]);

    await searchBox.fill('friendly');
    await expect.poll(() => page.getByTestId('ruleset-card').count()).toBe(1);
    expect(await calls(page, 'search_rule_libraries')).toEqual([{ query: 'friendly', workspaceId: WORKSPACE, limit: 50 }]);
    await searchBox.fill('nothing like it');
    await page.getByText('No matches found').waitFor();
    await searchBox.fill('');
    await expect.poll(() => page.getByTestId('ruleset-card').count()).toBe(2);

    // A failed toggle comes as a toast and changes nothing.
    await page.evaluate(() => ((window as any).__fakeNative.state.failures.rule_lib_update = 'DATABASE_ERROR'));
    await page.getByRole('checkbox', { name: 'Deactivate Tone' }).click();
    await page.getByTestId('toast').filter({ hasText: 'Failed to update ruleset' }).getByText('An unexpected error occurred').waitFor();
    expect(await page.getByRole('checkbox', { name: 'Deactivate Tone' }).count()).toBe(1);
    await expect.poll(() => events('Ruleset Toggle Failed')).toEqual([{ ruleset_id: 'a', error_message: 'Unknown error' }]);

    // A failed save stays in the dialog.
    await page.getByRole('button', { name: 'Ruleset actions' }).first().click();
    await page.getByRole('menuitem', { name: 'Edit' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit Ruleset' });
    await edit.getByLabel('Title').fill('Compliance rules');
    await edit.getByRole('button', { name: 'Save' }).click();
    await edit.getByText('Failed to save ruleset').waitFor();
    await page.evaluate(() => delete (window as any).__fakeNative.state.failures.rule_lib_update);
    await edit.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    await page.getByTestId('ruleset-card').filter({ hasText: 'Compliance rules' }).waitFor();

    // A failed load shows the error card with Retry.
    await page.evaluate(() => ((window as any).__fakeNative.state.failures.rule_lib_list = 'DATABASE_ERROR'));
    await searchBox.fill('x');
    await searchBox.fill('');
    await page.getByText('Failed to load rulesets').first().waitFor();
    await page.evaluate(() => delete (window as any).__fakeNative.state.failures.rule_lib_list);
    await page.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => page.getByTestId('ruleset-card').count()).toBe(2);
  });
});
