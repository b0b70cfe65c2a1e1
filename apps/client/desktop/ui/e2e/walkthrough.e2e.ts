import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DEFAULT_USER } from '../../../../../tests/e2e/cloud-standin/server.mjs';
import { useHarness, native, screenshotPath, type Harness, type PageOptions, eventProperties } from './support/harness';

const T0 = Date.UTC(2025, 5, 2, 9, 0, 0);
const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko)';
let harness: Harness;
useHarness((h) => (harness = h));

function signedInSeed(expiresAt: number): Record<string, string> {
  const tokens = harness.cloud.issueTokens(DEFAULT_USER.email);
  return {
    'kestrin-auth-token': tokens.access_token,
    'kestrin-auth-expiry': String(expiresAt),
    'kestrin-refresh-token': tokens.refresh_token,
  };
}

async function calls(page: Page, cmd: string) {
  return (await native(page)).calls.filter((c) => c.cmd === cmd);
}

function events(name: string) {
  return eventProperties(harness.cloud, name);
}

async function firstStart(options: PageOptions = {}) {
  const { page } = await harness.newPage({ firstRun: true, clockAt: T0, seed: signedInSeed(T0 + 3_600_000), ...options });
  await page.goto(harness.app.url);
  await page.getByRole('dialog', { name: 'Welcome to Kestrin' }).waitFor();
  return page;
}

const dialog = (page: Page) => page.getByRole('dialog', { name: 'Welcome to Kestrin' });
const continueButton = (page: Page) => dialog(page).getByRole('button').last();

async function toPermissions(page: Page) {
  await dialog(page).getByText('Context + AI').waitFor();
  await continueButton(page).click();
  await dialog(page).getByText('Designed for privacy').waitFor();
  await continueButton(page).click();
}

describe('first-run walkthrough', () => {
  it('on a Mac waits for the permissions by polling, then lets the apps be chosen and ends with the setup marked done', async () => {
    const missing = { accessibility: true, screenRecording: false };
    const page = await firstStart({
      userAgent: MAC,
      permissions: [missing],
      apps: [
        { id: '1', bundleId: 'org.notes', name: 'Notes', status: 'hidden', iconData: null, permanentlyBlocked: false },
        { id: '2', bundleId: 'org.keyring', name: 'Keyring', status: 'active', iconData: null, permanentlyBlocked: true },
      ],
    });
    await toPermissions(page);
    await dialog(page).getByText('Unlock context in 1 click').waitFor();
    await dialog(page).getByText('You may need to restart Kestrin after granting permissions').waitFor();
    expect(await continueButton(page).textContent()).toBe('Grant permissions to continue');
    expect(await continueButton(page).isDisabled()).toBe(true);
    expect(await dialog(page).getByText('3 / 5').count()).toBe(1);
    await dialog(page)
      .getByRole('button', { name: /Screen Recording/ })
      .click();
    await expect
      .poll(async () => (await calls(page, 'plugin:shell|open')).map((c) => c.args.path))
      .toEqual(['x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture']);

    await page.clock.runFor(2_000);
    expect(await continueButton(page).isDisabled()).toBe(true);
    // Granted in the system's settings: the next check, two seconds on, finds it.
    await page.evaluate(() => ((window as any).__fakeNative.state.permissions = [{ accessibility: true, screenRecording: true }]));
    await page.clock.runFor(2_000);
    await dialog(page).getByText('All set').waitFor();
    expect(await continueButton(page).textContent()).toBe('Continue');
    await expect.poll(() => events('Walkthrough Permission Granted')).toEqual([{ permission: 'screenRecording' }]);
    await page.screenshot({ path: screenshotPath('walkthrough-permissions.png') });

    await continueButton(page).click();
    await dialog(page).getByText('Own your data').waitFor();
    const notes = dialog(page).getByRole('switch', { name: 'Notes context access' });
    await expect.poll(() => notes.getAttribute('aria-checked')).toBe('false');
    expect(await dialog(page).getByRole('switch', { name: 'Keyring context access' }).isDisabled()).toBe(true);
    await notes.click();
    await expect.poll(() => notes.getAttribute('aria-checked')).toBe('true');
    await expect.poll(() => events('Walkthrough App Toggled')).toEqual([{ app_name: 'Notes', bundle_id: 'org.notes', new_status: 'whitelisted' }]);

    await continueButton(page).click();
    await dialog(page).getByText('Kestrin meets you where you are').waitFor();
    expect(await continueButton(page).textContent()).toBe('Get Started');
    await continueButton(page).click();
    await expect.poll(() => dialog(page).count()).toBe(0);
    expect(await calls(page, 'mark_setup_completed')).toHaveLength(1);
    expect(await page.evaluate(() => localStorage.getItem('kestrin:walkthrough_completed'))).toBe('true');
    await expect.poll(() => events('Walkthrough Step Viewed').map((e) => e.step_name)).toEqual(['productivity', 'privacy', 'permissions', 'control', 'widget']);
    await expect.poll(() => events('Walkthrough Completed')).toHaveLength(1);

    // Then the hints point at the chat page's controls, and the shortcut toast names the default.
    await page.clock.runFor(1_300);
    await expect.poll(() => page.getByTestId('feature-hint').allTextContents()).toEqual(['Turn on when you need context', 'Switch AI models', 'Start a conversation']);
    await page.getByTestId('hotkey-toast').waitFor();
    expect(await page.getByTestId('hotkey-toast').textContent()).toBe('Press ⌘ + D anytime to open Kestrin');
    await expect.poll(() => events('Feature Hints Shown')).toEqual([{ hint_count: 3, hints: ['context-toggle', 'model-selector', 'new-chat'] }]);
    await page.screenshot({ path: screenshotPath('walkthrough-hints.png') });
    // Ten seconds without a click end them, and they do not come back.
    await page.clock.runFor(10_000);
    await expect.poll(() => page.getByTestId('feature-hints').count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('kestrin:feature_hints_shown'))).toBe('true');
    await expect.poll(() => events('Feature Hints Dismissed')).toEqual([{ dismiss_method: 'click' }]);
    await expect.poll(() => page.getByTestId('hotkey-toast').count()).toBe(0);

    await page.reload();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await page.clock.runFor(3_000);
    expect(await dialog(page).count()).toBe(0);
    expect(await page.getByTestId('feature-hints').count()).toBe(0);
  });

  it('on Linux a screen that cannot be captured is named with a warning, and the user can still go on', async () => {
    const page = await firstStart({ permissions: [{ accessibility: true, screenRecording: false }] });
    await toPermissions(page);
    await dialog(page).getByText('Unlock context in 1 click').waitFor();
    await dialog(page).getByText('Kestrin needs one permission to read content from your apps.').waitFor();
    await dialog(page).getByText('Screen Capture', { exact: true }).waitFor();
    await dialog(page)
      .getByText(/capture by window image is off/)
      .waitFor();
    expect(await dialog(page).getByText('You may need to restart Kestrin after granting permissions').count()).toBe(0);
    // Accessibility, which capture reads apps through, is named too.
    expect(
      await dialog(page)
        .getByRole('button', { name: /^Accessibility\s*Granted/ })
        .count(),
    ).toBe(1);
    expect(await continueButton(page).textContent()).toBe('Continue');
    await continueButton(page).click();
    await dialog(page).getByText('Own your data').waitFor();
  });

  it('on Linux the desktop program’s words say where the desktop’s own question stands, until the screen is shared', async () => {
    const asking = 'The desktop asks you to share your screen: choose the screen and share it.';
    const page = await firstStart({ permissions: [{ accessibility: true, screenRecording: false, session: { pictures: asking } }] });
    await toPermissions(page);
    await dialog(page).getByText(asking).waitFor();
    expect(await dialog(page).getByText('Needs a desktop session that lets applications read window images').count()).toBe(0);
    // The user shares the screen: the next check finds it allowed.
    await page.evaluate(() => ((window as any).__fakeNative.state.permissions = [{ accessibility: true, screenRecording: true, session: { pictures: 'Shared.' } }]));
    await page.clock.runFor(2_000);
    await dialog(page)
      .getByRole('button', { name: /^Screen Capture\s*Granted/ })
      .waitFor();
    expect(await dialog(page).getByText(asking).count()).toBe(0);
    await dialog(page).getByText('All set').waitFor();
  });

  it('on Linux an accessibility service that is off is named with what it costs, and the user can still go on', async () => {
    const page = await firstStart({ permissions: [{ accessibility: false, screenRecording: true }] });
    await toPermissions(page);
    await dialog(page).getByText('Unlock context in 1 click').waitFor();
    await dialog(page)
      .getByText(/accessibility service is off, so apps are not read through it/)
      .waitFor();
    expect(
      await dialog(page)
        .getByText(/Needs the desktop's accessibility service/)
        .count(),
    ).toBe(1);
    expect(await continueButton(page).isDisabled()).toBe(false);
  });

  it('the apps step shows that it is finding the apps until the first discovery is done', async () => {
    const page = await firstStart({ userAgent: MAC, permissions: [{ accessibility: true, screenRecording: true }], apps: [] });
    await toPermissions(page);
    await dialog(page).getByText('All set').waitFor();
    await continueButton(page).click();
    await dialog(page).getByText('Own your data').waitFor();
    await dialog(page).getByRole('status').getByText('Finding your apps…').waitFor();
    expect(await dialog(page).getByText('Apps will appear here as you use them').count()).toBe(0);
    await page.evaluate(() => {
      const fake = (window as any).__fakeNative;
      fake.state.apps = [{ id: '1', bundleId: 'org.notes', name: 'Notes', status: 'whitelisted', iconData: null, permanentlyBlocked: false }];
      fake.send('apps_discovery_complete', 1);
    });
    await dialog(page).getByRole('switch', { name: 'Notes context access' }).waitFor();
    expect(await dialog(page).getByText('Finding your apps…').count()).toBe(0);
  });

  it('the apps step says that none were found once discovery has had its time', async () => {
    const page = await firstStart({ userAgent: MAC, permissions: [{ accessibility: true, screenRecording: true }], apps: [] });
    await toPermissions(page);
    await dialog(page).getByText('All set').waitFor();
    await continueButton(page).click();
    await dialog(page).getByText('Finding your apps…').waitFor();
    await page.clock.runFor(15_000);
    await dialog(page).getByText('Apps will appear here as you use them').waitFor();
  });

  it('a failing permission check counts as granted', async () => {
    const page = await firstStart({ userAgent: MAC, failures: { check_os_permissions: 'probe failed' } });
    await toPermissions(page);
    await dialog(page).getByText('All set').waitFor();
    expect(await continueButton(page).isDisabled()).toBe(false);
  });

  it('a local flag with the program’s setting missing restores the setting without showing the walkthrough; hints leave with the chat page', async () => {
    const { page } = await harness.newPage({
      firstRun: true,
      clockAt: T0,
      seed: { ...signedInSeed(T0 + 3_600_000), 'kestrin:walkthrough_completed': 'true' },
    });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await expect.poll(async () => (await calls(page, 'mark_setup_completed')).length).toBe(1);
    expect(await dialog(page).count()).toBe(0);

    await page.clock.runFor(1_300);
    await expect.poll(() => page.getByTestId('feature-hint').count()).toBe(3);
    await page.waitForFunction(() => (window as any).__fakeNative.listening('navigate'));
    await page.evaluate(() => (window as any).__fakeNative.send('navigate', '/settings'));
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await expect.poll(() => page.getByTestId('feature-hint').count()).toBe(0);
    await expect.poll(() => page.evaluate(() => localStorage.getItem('kestrin:feature_hints_shown'))).toBe('true');
  });
});
