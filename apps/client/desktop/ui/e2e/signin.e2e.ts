import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DEFAULT_USER } from '../../../../../tests/e2e/cloud-standin/server.mjs';
import { calls, useHarness, native, screenshotPath, type Harness } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h), { policy: false });

function sendNative(page: Page, event: string, payload: unknown) {
  return page.evaluate(([name, data]) => (window as any).__fakeNative.send(name, data), [event, payload] as const);
}

function events(name?: string) {
  const all = harness.cloud.events();
  return name === undefined ? all : all.filter((event) => event.event === name);
}

function requests(path: string) {
  return harness.cloud.requests().filter((request) => request.path === path);
}

async function storedTokens(page: Page) {
  return page.evaluate(() => ({
    token: localStorage.getItem('kestrin-auth-token'),
    expiry: localStorage.getItem('kestrin-auth-expiry'),
    refresh: localStorage.getItem('kestrin-refresh-token'),
    hosted: localStorage.getItem('kestrin-hosted-auth-session'),
  }));
}

/** The page's console errors and uncaught exceptions, collected from now on. */
function watchErrors(page: Page): string[] {
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') errors.push(message.text());
  });
  return errors;
}

async function openLogin(options: Parameters<Harness['newPage']>[0] = {}) {
  const { page, context } = await harness.newPage(options);
  await page.goto(`${harness.app.url}/`);
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  return { page, context };
}

async function bannerText(page: Page) {
  return (await page.getByRole('alert').textContent())?.trim();
}

function signedInSeed() {
  const tokens = harness.cloud.issueTokens(DEFAULT_USER.email);
  return {
    'kestrin-auth-token': tokens.access_token,
    'kestrin-auth-expiry': String(Date.now() + 600_000),
    'kestrin-refresh-token': tokens.refresh_token,
  };
}

describe('sign-in page', () => {
  it('checks the form in order, shows the service words for a wrong password, then signs in and lands on the canvas', async () => {
    const { page } = await openLogin();
    const errors = watchErrors(page);
    const submit = page.getByRole('button', { name: 'Sign in', exact: true });
    const steps: [string, string, string][] = [
      ['', '', 'Please fill in all fields'],
      [DEFAULT_USER.email, '12345', 'Password must be at least 6 characters'],
      [DEFAULT_USER.email, 'wrong password', 'Invalid login credentials'],
    ];
    for (const [email, password, message] of steps) {
      await page.getByLabel('Email').fill(email);
      await page.getByLabel('Password', { exact: true }).fill(password);
      await submit.click();
      await expect.poll(() => bannerText(page)).toBe(message);
    }
    // Only the wrong password reached the service.
    expect(requests('/v1/auth/signin')).toHaveLength(1);
    await expect.poll(() => events('Sign In Failed').length).toBe(1);
    expect(events('Sign In Failed')[0]!.properties).toMatchObject({ login_method: 'email', error_message: 'Invalid login credentials' });

    // The provider button waits while an e-mail sign-in runs.
    harness.cloud.script({ faults: [{ path: '/v1/auth/signin', delayMs: 400, times: 1 }] });
    await page.getByLabel('Password', { exact: true }).fill(DEFAULT_USER.password);
    await submit.click();
    await page.getByRole('button', { name: 'Signing in...' }).first().waitFor();
    expect(
      await page
        .getByRole('button', { name: /Continue with Google|Signing in/ })
        .last()
        .isDisabled(),
    ).toBe(true);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    const tokens = await storedTokens(page);
    expect(tokens.token).toMatch(/^ey/);
    expect(tokens.refresh).not.toBeNull();
    await expect.poll(() => events('Sign In').map((e) => e.properties.login_method)).toEqual(['email']);
    await expect.poll(async () => (await native(page)).emitted.filter((e) => e.event === 'user_authenticated').length).toBe(1);
    expect(errors.filter((e) => !/status of 401/.test(e))).toEqual(['[useAuth] Login failed: Invalid login credentials']);
  });

  it("a service address no server answers (the default build's) is named on the page, with where to read about the stand-in", async () => {
    const { page, context } = await openLogin();
    // Nothing answers the service's name, as on a machine without the stand-in.
    await context.route('https://api.kestrin.example/**', (route) => route.abort('namenotresolved'));
    await page.getByLabel('Email').fill(DEFAULT_USER.email);
    await page.getByLabel('Password', { exact: true }).fill(DEFAULT_USER.password);
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await expect
      .poll(() => bannerText(page))
      .toBe(
        'Cannot reach the Kestrin service at https://api.kestrin.example. This build points at a placeholder address that no server answers; ' +
          'to try Kestrin, build it against the local stand-in (README, "Which cloud service a build talks to").',
      );
    expect(requests('/v1/auth/signin')).toHaveLength(0);
  });

  it('create-account mode: name first, then matching passwords; a confirmation leads to the code page without the password in the history', async () => {
    // A plain browser: the router keeps its state in the history entries.
    const { page } = await openLogin({ browser: true });
    await page.getByRole('button', { name: 'Create one' }).click();
    await page.getByRole('heading', { name: 'Create account' }).waitFor();
    await page.getByLabel('Full Name').fill('   ');
    await page.getByRole('button', { name: 'Create account' }).click();
    await expect.poll(() => bannerText(page)).toBe('Please enter your full name');
    await page.getByLabel('Full Name').fill('Grace Hopper');
    await page.getByLabel('Email').fill('grace@example.com');
    await page.getByLabel('Password', { exact: true }).fill('secret-one');
    await page.getByLabel('Confirm Password').fill('secret-two');
    await page.getByRole('button', { name: 'Create account' }).click();
    await expect.poll(() => bannerText(page)).toBe('Passwords do not match');
    await page.getByLabel('Confirm Password').fill('secret-one');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.getByRole('heading', { name: 'Check your email' }).waitFor();
    await page.getByText('grace@example.com').waitFor();
    expect(new URL(page.url()).pathname).toBe('/verify-email');
    const historyState = await page.evaluate(() => JSON.stringify(window.history.state));
    expect(historyState).toContain('grace@example.com');
    expect(historyState).not.toContain('secret-one');
    expect(requests('/v1/auth/signup').map((r) => r.body)).toEqual([{ email: 'grace@example.com', password: 'secret-one', full_name: 'Grace Hopper' }]);
    await expect.poll(() => events('Toggle Sign Up Mode').map((e) => e.properties.mode)).toEqual(['signup']);
  });

  it('an account whose address is not confirmed goes to the code page', async () => {
    harness.cloud.script({ users: [{ email: 'new@example.com', password: 'pending-pass', confirmed: false }] });
    const { page } = await openLogin();
    await page.getByLabel('Email').fill('new@example.com');
    await page.getByLabel('Password', { exact: true }).fill('pending-pass');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { name: 'Check your email' }).waitFor();
    await page.getByText('new@example.com').waitFor();
  });
});

describe('code page', () => {
  async function onCodePage() {
    harness.cloud.script({ users: [{ email: 'new@example.com', password: 'pending-pass', confirmed: false }] });
    const opened = await openLogin({ clockAt: Date.now() });
    const { page } = opened;
    await page.getByLabel('Email').fill('new@example.com');
    await page.getByLabel('Password', { exact: true }).fill('pending-pass');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { name: 'Check your email' }).waitFor();
    return opened;
  }

  const box = (page: Page, n: number) => page.getByLabel(`Digit ${n} of verification code`);
  const digits = (page: Page) => page.evaluate(() => [...document.querySelectorAll<HTMLInputElement>('input[aria-label^="Digit"]')].map((input) => input.value).join(','));
  const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label'));

  async function paste(page: Page, text: string) {
    await page.evaluate((pasted) => {
      const data = new DataTransfer();
      data.setData('text', pasted);
      document.activeElement!.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);
  }

  it('boxes take digits only, paste fills and focuses, a wrong code clears them, the right one signs in', async () => {
    const { page } = await onCodePage();
    await box(page, 1).focus();
    await page.keyboard.type('a');
    expect(await digits(page)).toBe(',,,,,');
    expect(await focused(page)).toBe('Digit 1 of verification code');

    await paste(page, 'code: 12 34-56 (thanks) 7');
    expect(await digits(page)).toBe('1,2,3,4,5,6');
    expect(await focused(page)).toBe('Digit 6 of verification code');
    await paste(page, 'x4y2');
    expect(await digits(page)).toBe('4,2,,,,');
    expect(await focused(page)).toBe('Digit 3 of verification code');
    expect(await page.getByRole('button', { name: 'Verify email' }).isDisabled()).toBe(true);

    // Backspace in an empty box steps back.
    await page.keyboard.press('Backspace');
    expect(await focused(page)).toBe('Digit 2 of verification code');

    await paste(page, '000000');
    await page.getByRole('button', { name: 'Verify email' }).click();
    await expect.poll(() => bannerText(page)).toBe('Invalid or expired code');
    expect(await digits(page)).toBe(',,,,,');
    await expect.poll(() => focused(page)).toBe('Digit 1 of verification code');

    await box(page, 1).focus();
    await page.keyboard.type('123456');
    expect(await focused(page)).toBe('Digit 6 of verification code');
    await page.getByRole('button', { name: 'Verify email' }).click();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    expect((await storedTokens(page)).token).toMatch(/^ey/);
    await expect.poll(() => events('Email Verification Submitted').map((e) => e.properties.success)).toEqual([false, true]);
  });

  it('resend works at once, then waits out its 60 s', async () => {
    const { page } = await onCodePage();
    const before = requests('/v1/auth/signup').length;
    await page.getByRole('button', { name: "Didn't get the code? Resend" }).click();
    await page.getByText('Resend code in 60s').waitFor();
    expect(requests('/v1/auth/signup')).toHaveLength(before + 1);
    expect(requests('/v1/auth/signup').at(-1)!.body).toEqual({ email: 'new@example.com', password: 'pending-pass' });
    await page.clock.runFor(30_000);
    await page.getByText('Resend code in 30s').waitFor();
    expect(await page.getByRole('button', { name: "Didn't get the code? Resend" }).count()).toBe(0);
    await page.clock.runFor(30_000);
    await page.getByRole('button', { name: "Didn't get the code? Resend" }).waitFor();
    expect(requests('/v1/auth/signup')).toHaveLength(before + 1);
  });
});

describe('password recovery', () => {
  async function askForReset(page: Page) {
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByRole('heading', { name: 'Reset your password' }).waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('type'))).toBe('email');
    await page.getByRole('button', { name: 'Send reset link' }).click();
    await expect.poll(() => bannerText(page)).toBe('Please enter your email address');
    await page.getByLabel('Email').fill(DEFAULT_USER.email);
  }

  it('429 says to wait; a sent link opens the reset page once, even delivered twice; the new password signs in', async () => {
    const { page } = await openLogin();
    await askForReset(page);
    harness.cloud.script({ faults: [{ path: '/v1/auth/forgot-password', status: 429, json: { error: { message: 'rate limited' } }, times: 1 }] });
    await page.getByRole('button', { name: 'Send reset link' }).click();
    await expect.poll(() => bannerText(page)).toBe('Too many requests. Please try again later.');
    await page.getByRole('button', { name: 'Send reset link' }).click();
    await page.getByText(`If an account exists for ${DEFAULT_USER.email}, we've sent a password reset link.`).waitFor();

    const [mail] = harness.cloud.mail();
    expect(mail!.link).toMatch(/^kestrin:\/\/reset-password\?nonce=[0-9a-f]{32}#access_token=/);
    // The shell hands each link over through two subscriptions.
    await sendNative(page, 'deep-link://new-url', [mail!.link]);
    await sendNative(page, 'deep-link://new-url', mail!.link);
    await page.getByRole('heading', { name: 'Set new password' }).waitFor();
    expect(requests('/auth/v1/user').filter((r) => r.method === 'GET')).toHaveLength(1);
    await expect.poll(() => events('Deep Link Navigated').map((e) => e.properties.path)).toEqual(['kestrin://reset-password']);

    const steps: [string, string, string][] = [
      ['', '', 'Please fill in both fields'],
      ['short', 'short', 'Password must be at least 6 characters'],
      ['a new secret', 'another one', 'Passwords do not match'],
    ];
    for (const [password, confirmation, message] of steps) {
      await page.getByLabel('New password').fill(password);
      await page.getByLabel('Confirm password').fill(confirmation);
      await page.getByRole('button', { name: 'Update password' }).click();
      await expect.poll(() => bannerText(page)).toBe(message);
    }
    await page.getByLabel('Confirm password').fill('a new secret');
    await page.getByRole('button', { name: 'Update password' }).click();
    await page.getByRole('heading', { name: 'Password updated' }).waitFor();
    expect((await storedTokens(page)).hosted).toBeNull();
    await page.getByRole('main').getByRole('button', { name: 'Sign in' }).click();
    await page.getByLabel('Email').fill(DEFAULT_USER.email);
    await page.getByLabel('Password', { exact: true }).fill('a new secret');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();

    // The same link once more, after its 2 s: its nonce is spent.
    await new Promise((resolve) => setTimeout(resolve, 2_100));
    await sendNative(page, 'deep-link://new-url', [mail!.link]);
    await expect.poll(() => events('Deep Link Navigated').length).toBe(2);
    expect(requests('/auth/v1/user').filter((r) => r.method === 'GET')).toHaveLength(1);
    expect((await storedTokens(page)).hosted).toBeNull();
  });

  it('a link with session tokens that this program never asked for is ignored', async () => {
    const tokens = harness.cloud.issueTokens(DEFAULT_USER.email);
    const forged = `kestrin://reset-password#access_token=${tokens.access_token}&refresh_token=${tokens.refresh_token}&type=recovery`;
    const { page } = await openLogin({ launchLinks: [forged] });
    await expect.poll(() => events('Deep Link Navigated').length).toBe(1);
    await page.waitForTimeout(300);
    expect(new URL(page.url()).pathname).toBe('/');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    expect((await storedTokens(page)).hosted).toBeNull();
    expect(requests('/auth/v1/user')).toHaveLength(0);
  });
});

describe('provider sign-in', () => {
  it('opens the provider in the system browser, takes the loopback redirect with its state, and signs in', async () => {
    const { page } = await openLogin();
    await page.getByRole('button', { name: 'Continue with Google' }).click();
    await page.getByRole('button', { name: 'Signing in...' }).waitFor();
    let opened: string | undefined;
    await expect
      .poll(async () => {
        opened = (await native(page)).calls.find((call) => call.cmd === 'plugin:shell|open')?.args.path as string | undefined;
        return opened;
      })
      .toMatch(/^https:\/\/auth\.kestrin\.example\/auth\/v1\/authorize\?/);
    // The "system browser": the stand-in answers with its redirect to the loopback server.
    const answer = await fetch(opened!.replace('https://auth.kestrin.example', harness.cloud.url), { redirect: 'manual' });
    const redirect = answer.headers.get('location')!;
    expect(redirect).toMatch(/^http:\/\/127\.0\.0\.1:47000\/\?code=[\w-]+&state=[0-9a-f]{32}$/);
    await sendNative(page, 'oauth://url', 'http://127.0.0.1:47000/favicon.ico');
    await sendNative(page, 'oauth://url', redirect.replace(/state=\w+/, 'state=forged'));
    await sendNative(page, 'oauth://url', redirect);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    expect(JSON.parse((await storedTokens(page)).hosted!).user.email).toBe(DEFAULT_USER.email);
    const calls = (await native(page)).calls.map((call) => call.cmd).filter((cmd) => cmd.startsWith('plugin:oauth'));
    expect(calls).toEqual(['plugin:oauth|start', 'plugin:oauth|cancel']);
    await expect.poll(() => events('Sign In').map((e) => e.properties.login_method)).toEqual(['google']);
    expect(requests('/auth/v1/token')).toHaveLength(1);
  });
});

describe('account', () => {
  it('shows who is signed in; help writes an e-mail; security opens the settings; sign-out ends on the sign-in page with the tokens gone', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed() });
    await page.goto(harness.app.url);
    const avatar = page.getByRole('button', { name: 'Account' });
    await avatar.waitFor();
    expect(await avatar.textContent()).toBe('A');
    await avatar.click();
    await page.getByRole('heading', { name: 'Account' }).waitFor();
    expect(await page.getByTestId('account-badge').textContent()).toBe('A');
    await page.getByText('Ada Lovelace').waitFor();
    await page.getByText(DEFAULT_USER.email).waitFor();
    const labels = await page.getByRole('navigation', { name: 'Account actions' }).getByRole('button').allTextContents();
    expect(labels).toEqual(['SecurityPassword & two-factor authentication', 'Help & SupportFAQs and contact support', 'Sign Out']);

    await page.getByRole('button', { name: /Help & Support/ }).click();
    await expect.poll(async () => (await native(page)).calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args.path)).toEqual(['mailto:support@kestrin.example']);

    await page.getByRole('button', { name: /Security/ }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await page.getByRole('region', { name: 'Privacy & Security' }).waitFor();
    await page.getByRole('button', { name: 'Account' }).click();
    await page.getByRole('button', { name: 'Sign Out' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    expect(await storedTokens(page)).toEqual({ token: null, expiry: null, refresh: null, hosted: null });
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await expect
      .poll(() =>
        events()
          .map((e) => e.event)
          .filter((name) => /Account|Clicked/.test(name)),
      )
      .toEqual(['Navbar Avatar Clicked', 'Account Page Viewed', 'Help Support Clicked', 'Security Clicked', 'Navbar Avatar Clicked', 'Account Page Viewed', 'Sign Out Clicked']);
  });

  it('the public pages list no conversation of a previous user', async () => {
    const stamp = new Date().toISOString();
    const conversation = {
      id: '7d1c2f4e-0000-4000-8000-000000000001',
      workspaceId: 'w',
      ownerId: 'o',
      title: 'Salary review notes',
      status: 'active',
      createdAt: stamp,
      updatedAt: stamp,
    };
    const { page } = await openLogin({ seed: { __fake_native_state: JSON.stringify({ preferences: { theme: 'system' }, maximized: false, conversations: [conversation] }) } });
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    await page.getByRole('heading', { name: 'Reset your password' }).waitFor();
    // Nobody is signed in: none of a signed-in user's controls show.
    for (const name of ['New Chat', 'Toggle chat history', 'Settings']) expect(await page.getByRole('button', { name }).count()).toBe(0);
    expect(await page.getByText('Salary review notes').count()).toBe(0);
    expect(await calls(page, 'conv_list')).toEqual([]);
  });

  it('signed out, the account button reads "Sign in" and leads to the sign-in page', async () => {
    const { page } = await openLogin();
    // The bar hides its controls on the sign-in page; the recovery page shows the account button only.
    expect(await page.getByTestId('top-bar').getByRole('button').count()).toBe(0);
    await page.getByRole('button', { name: 'Forgot password?' }).click();
    const avatar = page.getByTestId('top-bar').getByRole('button', { name: 'Sign in' });
    await avatar.click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await expect.poll(() => events('Navbar Avatar Clicked').map((e) => e.properties.is_authenticated)).toEqual([false]);
  });
});

describe('update card', () => {
  const available = { available: true, version: '1.4.0', release_notes: 'Faster search.', download_size: 1_048_576 };

  it('offers the download, shows its progress, asks for the restart and restarts', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(), updateCheck: available });
    await page.goto(harness.app.url);
    const card = page.getByRole('status', { name: 'Update available' });
    await card.getByText('Update Available — v1.4.0').waitFor();
    await card.getByText('Faster search.').waitFor();
    await card.getByRole('button', { name: 'Download' }).click();
    const downloading = page.getByRole('status', { name: 'Downloading update' });
    await downloading.getByText('Downloading update…').waitFor();
    await downloading.getByText('0%').waitFor();
    await sendNative(page, 'updater://progress', { downloaded: 1536, total: 1_048_576, speed: 5, percentage: 49.6 });
    await downloading.getByText('50%').waitFor();
    await downloading.getByText('1.5 KB / 1.0 MB · 5 B/s').waitFor();
    await page.evaluate(() => (window as any).__fakeNative.finishDownload());
    const dialog = page.getByRole('dialog', { name: 'Update Ready' });
    await dialog.getByText('A new version has been downloaded and is ready to install. Restart the application to apply the update.').waitFor();
    await dialog.getByRole('button', { name: 'Restart Now' }).click();
    await expect.poll(async () => (await native(page)).calls.some((c) => c.cmd === 'plugin:process|restart')).toBe(true);
    await expect
      .poll(() =>
        events()
          .map((e) => e.event)
          .filter((name) => name.startsWith('Update')),
      )
      .toEqual(['Update Available Shown', 'Update Download Started', 'Update Ready Restart Now']);
  });

  it('a check on focus keeps a running download in view; "Restart Later" gives the page back', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(), updateCheck: available });
    await page.goto(harness.app.url);
    await page.getByRole('status', { name: 'Update available' }).getByRole('button', { name: 'Download' }).click();
    const downloading = page.getByRole('status', { name: 'Downloading update' });
    await downloading.waitFor();
    const checks = async () => (await calls(page, 'check_for_update')).length;
    const before = await checks();
    // Three gains of focus would check; while the download runs they leave it alone.
    for (let i = 0; i < 3; i++) await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await sendNative(page, 'updater://progress', { downloaded: 10, total: 100, speed: 0, percentage: 10 });
    await downloading.getByText('10%').waitFor();
    expect(await checks()).toBe(before);

    await page.evaluate(() => (window as any).__fakeNative.finishDownload());
    const dialog = page.getByRole('dialog', { name: 'Update Ready' });
    await dialog.getByRole('button', { name: 'Restart Later' }).click();
    await dialog.waitFor({ state: 'detached' });
    // What was behind the prompt answers clicks again, focus checks included.
    for (let i = 0; i < 3; i++) await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.getByRole('button', { name: 'New Chat' }).click({ timeout: 10_000 });
    await expect.poll(() => events('Sidebar New Chat Clicked').length).toBe(1);
    expect(await dialog.count()).toBe(0);
    expect((await calls(page, 'plugin:process|restart')).length).toBe(0);
  });

  it('state events drive the card; a failed download offers a retry; "Later" holds through later checks', async () => {
    const { page } = await harness.newPage({ seed: signedInSeed(), updateCheck: available });
    await page.goto(harness.app.url);
    const card = page.getByRole('status', { name: 'Update available' });
    await card.waitFor();
    await card.getByRole('button', { name: 'Download' }).click();
    await page.evaluate(() => (window as any).__fakeNative.finishDownload('disk full'));
    const failed = page.getByRole('alert').filter({ hasText: 'Update failed' });
    await failed.getByText('disk full').waitFor();
    await failed.getByRole('button', { name: 'Retry' }).click();
    await card.waitFor();

    // The program's own state reports move the card at any time.
    await sendNative(page, 'updater://state', 'Downloading');
    await page.getByRole('status', { name: 'Downloading update' }).waitFor();
    await sendNative(page, 'updater://state', 'Error');
    await page.getByText('An unknown error occurred.').waitFor();
    await sendNative(page, 'updater://state', 'Sideways');
    await page.getByText('An unknown error occurred.').waitFor();
    await sendNative(page, 'updater://state', 'Available');
    await card.getByRole('button', { name: 'Later' }).click();
    expect(await card.count()).toBe(0);
    // Every third gain of focus checks again; the card stays dismissed.
    const checks = async () => (await native(page)).calls.filter((c) => c.cmd === 'check_for_update').length;
    const before = await checks();
    for (let i = 0; i < 3; i++) await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(checks).toBe(before + 1);
    await page.waitForTimeout(200);
    expect(await card.count()).toBe(0);
    await expect
      .poll(() => events('Update Error Shown').map(({ properties: { version, error_message } }) => ({ version, error_message })))
      .toEqual([
        { version: '1.4.0', error_message: 'disk full' },
        { version: '1.4.0', error_message: 'Unknown error' },
      ]);
  });

  it.each([
    ['a failed silent check', { updateCheck: 'offline' }, null],
    ['the update notification turned off', { updateCheck: available, notificationsOff: true }, null],
    ['a build that cannot update itself', { updateCheck: available, supportsAutoUpdate: false }, 'Download from website'],
  ])('%s', async (_name, options, button) => {
    const { notificationsOff, ...rest } = options as { notificationsOff?: boolean; updateCheck: unknown };
    const seed: Record<string, string> = signedInSeed();
    if (notificationsOff) seed['kestrin-notification-prefs'] = JSON.stringify({ state: { updates: false, errors: true, chatEvents: true }, version: 0 });
    const { page } = await harness.newPage({ seed, ...(rest as object) });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    await expect.poll(async () => (await native(page)).calls.some((c) => c.cmd === 'check_for_update')).toBe(true);
    await page.waitForTimeout(200);
    const card = page.getByRole('status', { name: 'Update available' });
    if (button === null) {
      expect(await card.count()).toBe(0);
      expect(await page.getByRole('alert').count()).toBe(0);
    } else {
      await card.getByRole('link', { name: button }).waitFor();
      await card.getByRole('link', { name: button }).click();
      await expect
        .poll(async () => (await native(page)).calls.filter((c) => c.cmd === 'plugin:shell|open').map((c) => c.args.path))
        .toEqual(['https://updates.kestrin.example/downloads/latest/Kestrin-latest-linux-x86_64.tar.gz']);
    }
  });
});

describe('look', () => {
  it.each([
    ['light', 'rgb(249, 249, 248)'],
    ['dark', 'rgb(21, 21, 20)'],
  ])('the sign-in page in %s', async (theme, background) => {
    const seed = { 'canvas:preferences': JSON.stringify({ theme }) };
    const { page } = await harness.newPage({ seed, preferences: { theme } });
    const errors = watchErrors(page);
    await page.goto(`${harness.app.url}/`);
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    for (const text of ['Sign in to access your account', 'Forgot password?', 'Continue with Google', "Don't have an account?"]) {
      await page.getByText(text).first().waitFor();
    }
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
    await page.screenshot({ path: screenshotPath(`signin-${theme}.png`), animations: 'disabled' });
    expect(errors).toEqual([]);
    expect(harness.aborted).toEqual([]);
  });
});
