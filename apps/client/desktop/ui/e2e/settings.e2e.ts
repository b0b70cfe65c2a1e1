import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarness, calls, screenshotPath, type Harness, type PageOptions, signedInSeed as seedSignedIn, eventProperties } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

const signedInSeed = () => seedSignedIn(harness.cloud);

function stored(page: Page): Promise<any> {
  return page.evaluate(() => JSON.parse(localStorage.getItem('__fake_native_state')!));
}

function events(name: string) {
  return eventProperties(harness.cloud, name);
}

/** The settings inside the fake program, at one section. */
async function openSettings(section: string, options: PageOptions = {}) {
  const { page } = await harness.newPage({ ...options, seed: { ...signedInSeed(), ...(options.seed ?? {}) } });
  await page.goto(harness.app.url);
  await page.getByRole('heading', { name: 'Canvas' }).waitFor();
  await page.waitForFunction(() => (window as any).__fakeNative.listening('navigate'));
  await page.evaluate((route) => (window as any).__fakeNative.send('navigate', route), `/settings?section=${section}`);
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return page;
}

function sectionHeading(page: Page) {
  return page.getByRole('heading', { level: 2 }).first();
}

function switchState(page: Page, name: string) {
  return page.getByRole('switch', { name, exact: true }).getAttribute('aria-checked');
}

describe('the settings page', () => {
  it('opens the section of the query, falls back to Appearance and rewrites the query; back with one entry goes home', async () => {
    const seed = signedInSeed();
    const { page } = await harness.newPage({ browser: true, seed });
    await page.goto(`${harness.app.url}/settings?section=memories`);
    await expect.poll(() => sectionHeading(page).textContent()).toBe('Memories');
    await page.getByText('No memories yet').waitFor();

    await page.goto(`${harness.app.url}/settings?section=unknown`);
    await expect.poll(() => sectionHeading(page).textContent()).toBe('Appearance');
    await expect.poll(() => new URL(page.url()).search).toBe('?section=appearance');
    await page.goto(`${harness.app.url}/settings`);
    await expect.poll(() => new URL(page.url()).search).toBe('?section=appearance');

    await page.getByRole('button', { name: 'Context', exact: true }).click();
    await expect.poll(() => new URL(page.url()).search).toBe('?section=context');
    await expect.poll(() => events('Settings Section Changed')).toEqual([{ section: 'context' }]);

    // A window opened straight at the settings has nothing to go back to.
    const fresh = await harness.newPage({ browser: true, seed });
    await fresh.page.goto(`${harness.app.url}/settings?section=general`);
    await fresh.page.getByRole('button', { name: 'Go back' }).click();
    await fresh.page.getByRole('heading', { name: 'Canvas' }).waitFor();
    expect(new URL(fresh.page.url()).pathname).toBe('/');
  });

  it('shows the defaults over a missing preferences file and paints a chosen dark theme from the first frame after a restart', async () => {
    const page = await openSettings('context');
    await expect.poll(() => page.getByRole('group', { name: 'Context Limit' }).getByRole('button', { name: '8 pieces of context' }).getAttribute('aria-pressed')).toBe('true');
    expect(await page.getByRole('button', { name: 'Low', exact: true }).getAttribute('aria-pressed')).toBe('true');
    expect(await switchState(page, 'Auto Context Retrieval')).toBe('true');
    expect(await switchState(page, 'Adaptive Learning')).toBe('true');
    await page.getByRole('button', { name: 'Widget', exact: true }).click();
    await expect.poll(() => page.getByRole('button', { name: 'Bottom Left' }).getAttribute('aria-pressed')).toBe('true');

    await page.getByRole('button', { name: 'Appearance', exact: true }).click();
    await page.getByRole('radio', { name: 'Dark' }).click();
    await expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe('dark');
    await expect.poll(async () => (await stored(page)).preferences.theme).toBe('dark');
    await expect.poll(() => events('Theme Changed')).toEqual([{ theme: 'dark' }]);

    // The class the root has when the first frame is drawn.
    await page.addInitScript(() => requestAnimationFrame(() => ((window as any).__firstFrameClass = document.documentElement.className)));
    await page.reload();
    await page.waitForFunction(() => (window as any).__firstFrameClass !== undefined);
    expect(await page.evaluate(() => (window as any).__firstFrameClass)).toBe('dark');
    await page.screenshot({ path: screenshotPath('settings-dark-after-restart.png') });
  });

  it('start at login follows the login item, and a refused change leaves the switch off with a message for four seconds', async () => {
    const page = await openSettings('general', { autostart: false, preferences: { autoStart: true } });
    // The login item is off: the switch and the stored preference follow it.
    await expect.poll(() => switchState(page, 'Auto-start on system boot')).toBe('false');
    await expect.poll(async () => (await stored(page)).preferences.autoStart).toBe(false);

    await page.getByRole('switch', { name: 'Auto-start on system boot' }).click();
    await expect.poll(() => switchState(page, 'Auto-start on system boot')).toBe('true');
    expect((await stored(page)).preferences.autoStart).toBe(true);
    expect((await stored(page)).autostart).toBe(true);
    await page.getByRole('switch', { name: 'Auto-start on system boot' }).click();
    await expect.poll(() => switchState(page, 'Auto-start on system boot')).toBe('false');
    await expect.poll(() => events('Auto Start Toggled')).toEqual([{ enabled: true }, { enabled: false }]);

    // A system that leaves the login item off. The page's clock stands still
    // from here on, so the message's four seconds are counted on it alone,
    // however slowly the machine runs the steps between.
    await page.clock.install();
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    await page.evaluate(() => ((window as any).__fakeNative.state.failures['autostart-ignored'] = 'yes'));
    await page.getByRole('switch', { name: 'Auto-start on system boot' }).click();
    await page.getByText('Could not change startup setting. Try again.').waitFor();
    expect(await switchState(page, 'Auto-start on system boot')).toBe('false');
    expect((await stored(page)).preferences.autoStart).toBe(false);
    await expect.poll(() => events('Auto Start Toggle Failed')).toEqual([{ error_message: 'OS did not apply the autostart change' }]);
    await page.clock.runFor(3_900);
    expect(await page.getByText('Could not change startup setting. Try again.').count()).toBe(1);
    await page.clock.runFor(200);
    await expect.poll(() => page.getByText('Could not change startup setting. Try again.').count()).toBe(0);

    await page.getByRole('button', { name: 'Quit' }).click();
    await expect.poll(() => calls(page, 'quit_application')).toHaveLength(1);
  });

  it('context limit 4 is what the next prompt asks for; the reset runs once and reports its result', async () => {
    const page = await openSettings('context', { cloudUrl: harness.cloud.url });
    await page.getByRole('group', { name: 'Context Limit' }).getByRole('button', { name: '4 pieces of context' }).click();
    await expect.poll(async () => (await stored(page)).preferences.contextMaxChunks).toBe(4);
    await page.getByRole('button', { name: 'High', exact: true }).click();
    await page.getByRole('switch', { name: 'Adaptive Learning' }).click();
    await expect.poll(async () => (await stored(page)).preferences).toMatchObject({ contextQuality: 'high', contextAdaptiveLearning: false });
    await expect.poll(() => events('Context Limit Changed')).toEqual([{ value: 4 }]);

    // A failing reset keeps its confirmation; a double press calls it once.
    // The reset answers slowly, so both presses come while it runs, however
    // slowly a busy machine delivers the second.
    await page.evaluate(() => {
      (window as any).__fakeNative.state.failures.reset_context_adapter = 'Tessel sidecar unavailable';
      (window as any).__fakeNative.state.resetAnswerMs = 2_000;
    });
    await page.getByRole('button', { name: 'Reset', exact: true }).click();
    await page.getByRole('button', { name: 'Confirm' }).dblclick();
    await page.getByText('Tessel sidecar unavailable').waitFor();
    expect(await calls(page, 'reset_context_adapter')).toHaveLength(1);
    await page.evaluate(() => {
      delete (window as any).__fakeNative.state.failures.reset_context_adapter;
      delete (window as any).__fakeNative.state.resetAnswerMs;
    });
    await page.getByRole('button', { name: 'Confirm' }).click();
    await page.getByText('Reset successful').waitFor();
    await page.getByRole('button', { name: 'Reset', exact: true }).waitFor();
    await expect.poll(() => events('Context Adapter Reset Confirmed')).toEqual([{ success: false }, { success: true }]);

    await page.getByRole('button', { name: 'Go back' }).click();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await page.getByLabel('Prompt').fill('What changed?');
    await page.getByRole('button', { name: 'Send' }).click();
    await expect.poll(async () => (await calls(page, 'build_context'))[0]).toMatchObject({ maxChunks: 4, contextQuality: 0.4 });
  });

  it('notification switches are kept in local storage', async () => {
    const page = await openSettings('notifications');
    await page.getByRole('switch', { name: 'Update notifications' }).click();
    await expect
      .poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('kestrin-notification-prefs') ?? '{}')))
      .toEqual({ state: { updates: false, errors: true, chatEvents: true }, version: 0 });
    await expect.poll(() => events('Notification Updates Toggled')).toEqual([{ enabled: false }]);
  });
});

describe('chat shortcut and widget corner', () => {
  it('records a new shortcut, refuses reserved and incomplete ones, and registers the shown one again on cancel or refusal', async () => {
    const page = await openSettings('general');
    const keys = page.getByTestId('hotkey-keys');
    await expect.poll(() => keys.textContent()).toBe('SuperShiftK');

    await page.getByRole('button', { name: 'Change' }).click();
    await page.getByText('Press keys…').waitFor();
    expect(await calls(page, 'hotkey_unregister')).toHaveLength(1);
    // Escape and Tab do nothing while recording.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Tab');
    await page.getByText('Press keys…').waitFor();

    // A key other programs need is allowed, with a warning while it is held.
    await page.keyboard.down('Control');
    await page.keyboard.down('d');
    await page.getByText('Other programs use Ctrl+D (end of input in terminals').waitFor();
    await page.keyboard.up('d');
    await page.keyboard.up('Control');

    await page.keyboard.down('Control');
    await page.keyboard.down('c');
    await page.keyboard.up('c');
    await page.keyboard.up('Control');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('This shortcut is reserved by the system').waitFor();

    // Two modifiers enable Save but make no shortcut.
    await page.keyboard.down('Control');
    expect(await page.getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);
    await page.keyboard.down('Shift');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText('Shortcut must include a modifier key and a regular key').waitFor();
    await page.keyboard.up('Shift');
    await page.keyboard.up('Control');

    await page.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => calls(page, 'hotkey_change')).toEqual([{ shortcut: 'Super+Shift+K' }]);

    await page.getByRole('button', { name: 'Change' }).click();
    await page.keyboard.down('Shift');
    await page.keyboard.down('Control');
    await page.keyboard.down('k');
    await page.keyboard.up('k');
    await page.keyboard.up('Control');
    await page.keyboard.up('Shift');
    await expect.poll(() => keys.textContent()).toBe('ShiftCtrlK');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => keys.textContent()).toBe('ShiftCtrlK');
    expect((await stored(page)).preferences.chatHotkey).toBe('Shift+CommandOrControl+K');
    await expect.poll(() => events('Hotkey Changed')).toEqual([{ old_hotkey: 'Super+Shift+K', new_hotkey: 'Shift+CommandOrControl+K' }]);

    // The system refuses a combination: its message shows and the shown one is registered again.
    const refusal = "Could not register 'Alt+J': taken. Previous shortcut restored.";
    await page.evaluate((text) => ((window as any).__fakeNative.state.failures['hotkey_change:Alt+J'] = text), refusal);
    await page.getByRole('button', { name: 'Change' }).click();
    await page.keyboard.down('Alt');
    await page.keyboard.down('j');
    await page.keyboard.up('j');
    await page.keyboard.up('Alt');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByText(refusal).waitFor();
    await expect.poll(async () => (await calls(page, 'hotkey_change')).slice(-2)).toEqual([{ shortcut: 'Alt+J' }, { shortcut: 'Shift+CommandOrControl+K' }]);
    expect(await keys.textContent()).toBe('ShiftCtrlK');

    await page.getByRole('button', { name: 'Reset hotkey to default' }).click();
    await expect.poll(() => keys.textContent()).toBe('SuperShiftK');
    // Toggling another setting of the same view keeps the shortcut the program stored.
    await page.getByRole('switch', { name: 'Check for updates automatically' }).click();
    await expect.poll(async () => (await stored(page)).preferences).toMatchObject({ autoUpdate: false, chatHotkey: 'Super+Shift+K' });
  });

  it('choosing a corner stores it and moves the widget', async () => {
    const page = await openSettings('widget');
    await page.getByRole('button', { name: 'Top Right' }).click();
    await expect.poll(() => calls(page, 'widget_set_position')).toEqual([{ position: 'top-right' }]);
    expect((await stored(page)).preferences.widgetPosition).toBe('top-right');
    expect(await page.getByRole('button', { name: 'Top Right' }).getAttribute('aria-pressed')).toBe('true');
    await expect.poll(() => events('Widget Position Changed')).toEqual([{ position: 'top-right' }]);
  });
});

const APPS = [
  { id: '1', bundleId: 'org.editor', name: 'Editor', status: 'active', iconData: null, permanentlyBlocked: false },
  { id: '2', bundleId: 'org.notes', name: 'Notes', status: 'hidden', iconData: null, permanentlyBlocked: false },
  { id: '3', bundleId: 'org.mail', name: 'Mail', status: 'blacklisted', iconData: null, permanentlyBlocked: false },
  { id: '4', bundleId: 'org.keyring', name: 'Keyring', status: 'blacklisted', iconData: null, permanentlyBlocked: true },
];

describe('application access', () => {
  it('switches are on only for allowed applications; one switch, the master switch and a failed change', async () => {
    const page = await openSettings('privacy', { apps: APPS });
    await page.getByText('4 applications found').waitFor();
    // A hidden application is blocked by the program, so its switch is off.
    expect(await switchState(page, 'Editor access')).toBe('true');
    expect(await switchState(page, 'Notes access')).toBe('false');
    expect(await switchState(page, 'Mail access')).toBe('false');
    expect(await switchState(page, 'Keyring access')).toBe('false');
    expect(await page.getByRole('switch', { name: 'Keyring access' }).isDisabled()).toBe(true);
    expect(await switchState(page, 'All applications unselected')).toBe('false');

    await page.getByRole('switch', { name: 'Notes access' }).click();
    await expect.poll(() => switchState(page, 'Notes access')).toBe('true');
    expect(await calls(page, 'apps_update_status')).toEqual([{ bundleId: 'org.notes', status: 'whitelisted' }]);
    await expect.poll(() => events('App Access Toggled')).toEqual([{ app_name: 'Notes', bundle_id: 'org.notes', new_status: 'whitelisted' }]);

    await page.getByRole('switch', { name: 'All applications unselected' }).click();
    await expect.poll(() => switchState(page, 'All applications unselected')).toBe('true');
    const statuses = (await stored(page)).apps.map((app: any) => [app.bundleId, app.status]);
    expect(statuses).toEqual([
      ['org.editor', 'blacklisted'],
      ['org.notes', 'blacklisted'],
      ['org.mail', 'blacklisted'],
      ['org.keyring', 'blacklisted'],
    ]);
    expect((await calls(page, 'apps_update_status')).map((a) => a.bundleId)).not.toContain('org.keyring');
    await expect.poll(() => events('App Access Bulk Toggle')).toEqual([{ new_state: true, app_count: 3 }]);

    // A refused change keeps the switch and shows the command's message.
    await page.evaluate(() => {
      (window as any).__fakeNative.state.failures['apps_update_status:org.mail'] = JSON.stringify({
        code: 'DATABASE_ERROR',
        message: 'Failed to update application status: disk full',
      });
    });
    await page.getByRole('switch', { name: 'Mail access' }).click();
    await page.getByText('Failed to update application status: disk full').waitFor();
    expect(await switchState(page, 'Mail access')).toBe('false');

    // A partly failed bulk change reports the count and shows what is stored.
    await page.getByRole('switch', { name: 'All applications unselected' }).click();
    await page.getByText('Failed to update 1 application(s)').waitFor();
    await expect.poll(() => switchState(page, 'Mail access')).toBe('false');
    expect(await switchState(page, 'Editor access')).toBe('true');
    await page.screenshot({ path: screenshotPath('settings-privacy.png') });
  });

  it('with only permanently blocked applications there is no master switch', async () => {
    const page = await openSettings('privacy', { apps: [APPS[3]] });
    await page.getByText('1 application found').waitFor();
    expect(await page.getByText('Unselect All').count()).toBe(0);
    expect(await page.getByRole('switch', { name: 'Keyring access' }).isDisabled()).toBe(true);
  });
});

const memories = (now: number) => [
  {
    id: 'm1',
    sourceType: 'accessibility',
    sourcePath: 'accessibility://com_tinyspeck_slackmacgap/general',
    appName: 'Slack',
    bundleId: null,
    chunkCount: 3,
    contentSize: 1536,
    ingestedAt: new Date(now - 90 * 60_000).toISOString(),
  },
  {
    id: 'm2',
    sourceType: 'ocr',
    sourcePath: 'slack://channel/random',
    appName: null,
    bundleId: null,
    chunkCount: 1,
    contentSize: 200,
    ingestedAt: new Date(now - 30_000).toISOString(),
  },
  { id: 'm3', sourceType: 'file', sourcePath: 'file:///home/ada/Reports/Q3%20plan.md', appName: 'Editor', bundleId: null, chunkCount: 0, contentSize: null, ingestedAt: null },
];

describe('memories', () => {
  it('groups by source, filters, deletes one, shows an empty filter, and wipes all', async () => {
    const page = await openSettings('memories', { memories: memories(Date.now()) });
    await page.getByText('3 items').waitFor();
    const group = page.getByRole('group', { name: 'Memory sources' });
    expect(await group.getByRole('button').allTextContents()).toEqual(['All 3', 'Slack 2', 'Editor 1']);
    const rows = page.getByTestId('memory-row');
    expect(await rows.nth(0).textContent()).toContain('1.5 KB');
    expect(await rows.nth(0).textContent()).toContain('1h ago');
    expect(await rows.nth(1).textContent()).toContain('just now');
    // A path of three parts or more shows its last two.
    expect(await rows.nth(2).textContent()).toContain('Reports / Q3 plan.md');

    await group.getByRole('button', { name: 'Editor 1' }).click();
    await page.getByText('1 item', { exact: true }).waitFor();
    await expect.poll(() => events('Memories Filter Changed')).toEqual([{ filter: 'editor', filtered_count: 1 }]);
    await rows.first().hover();
    await page.getByRole('button', { name: 'Delete: Reports / Q3 plan.md' }).click();
    await page.getByRole('dialog', { name: 'Delete memory' }).getByRole('button', { name: 'Delete' }).click();
    await page.getByText('No items match this filter.').waitFor();
    expect(await calls(page, 'delete_memory')).toEqual([{ memoryId: 'm3' }]);
    await expect.poll(() => events('Memory Deleted')).toEqual([{ memory_id: 'm3', source_type: 'file', app_name: 'Editor' }]);

    await group.getByRole('button', { name: 'All 2' }).click();
    // A failed wipe keeps the list and shows the message.
    await page.evaluate(() => ((window as any).__fakeNative.state.failures.wipe_memories = 'Failed to clear episodic index: offline'));
    await page.getByRole('button', { name: 'Wipe all' }).click();
    await page.getByRole('dialog', { name: 'Wipe all memories?' }).getByRole('button', { name: 'Wipe all' }).click();
    await page.getByText('Failed to clear episodic index: offline').waitFor();
    expect(await rows.count()).toBe(2);
    await page.evaluate(() => delete (window as any).__fakeNative.state.failures.wipe_memories);
    await page.getByRole('button', { name: 'Wipe all' }).click();
    await page.getByRole('dialog', { name: 'Wipe all memories?' }).getByRole('button', { name: 'Wipe all' }).click();
    await page.getByText('No memories yet').waitFor();
    await expect.poll(() => events('Memories Wipe All Confirmed')).toEqual([{ total_count: 2 }]);
    // The service here reports no model: no note about it.
    expect(await page.getByTestId('stand-in-model-note').count()).toBe(0);
  });

  it('says when the memories are ranked by the stand-in model, and only then', async () => {
    const standIn = await openSettings('memories', { memories: memories(Date.now()), sidecarModel: 'stand-in' });
    await standIn.getByText('3 items').waitFor();
    await standIn.getByTestId('stand-in-model-note').waitFor();
    expect(await standIn.getByTestId('stand-in-model-note').textContent()).toContain('generated stand-in model built from the WordNet dictionary');
    const real = await openSettings('memories', { memories: memories(Date.now()), sidecarModel: 'sentence' });
    await real.getByText('3 items').waitFor();
    await expect.poll(() => calls(real, 'tessel_sidecar_status').then((list) => list.length)).toBeGreaterThan(0);
    expect(await real.getByTestId('stand-in-model-note').count()).toBe(0);
  });
});

describe('a long memories list', () => {
  it('keeps only the rows in view in the page, and scrolling reaches the last one', async () => {
    const now = Date.now();
    const many = Array.from({ length: 3000 }, (_, i) => ({
      id: `m${i}`,
      sourceType: 'file',
      sourcePath: `file:///home/ada/notes/note-${String(i).padStart(4, '0')}.md`,
      appName: 'Editor',
      bundleId: null,
      chunkCount: 1,
      contentSize: 100 + i,
      ingestedAt: new Date(now - i * 60_000).toISOString(),
    }));
    const page = await openSettings('memories', { memories: many });
    await page.getByTestId('memory-count').getByText('3000 items').waitFor();
    const rows = page.getByTestId('memory-row');
    await rows.first().waitFor();
    const rendered = await rows.count();
    expect(rendered).toBeGreaterThan(5);
    expect(rendered).toBeLessThan(100);
    expect(await rows.first().getAttribute('aria-setsize')).toBe('3000');
    await page.getByTestId('memory-list').evaluate((list) => list.scrollTo({ top: list.scrollHeight }));
    await page.getByText('note-2999.md').waitFor();
    expect(await rows.count()).toBeLessThan(100);
    expect(await page.getByText('note-0000.md').count()).toBe(0);
  });
});
