// One browser, the built application on a loopback static server, the cloud
// stand-in, and a page with the fake native side. The application is built
// with its default service addresses (names under .example); requests to them
// are answered by the stand-in, and every other request that would leave this machine is aborted
// and recorded.

import { mkdirSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { DEFAULT_USER, startCloudStandin, type CloudStandin } from '../../../../../../tests/e2e/cloud-standin/server.mjs';
import { installFakeNative, type FakeNativeOptions, type FakeNativeRecord } from '../../src/test/fakeNative';
import permissionTable from '../../src/test/permissionTable.json';
import { serveStatic, type StaticServer } from './staticServer';
import { accessibilityViolations } from './axe';
import { E2E_DIST } from '../globalSetup';

const UI_ROOT = resolve(import.meta.dirname, '../..');
const REPO_ROOT = resolve(UI_ROOT, '../../../..');

/** Production addresses built into the application, and where the stand-in answers them. */
const SERVICE_HOSTS: Record<string, string> = {
  'api.kestrin.example': '',
  'auth.kestrin.example': '',
  'analytics.kestrin.example': '/analytics',
};

export const OUTPUT_DIR = process.env.KESTRIN_UI_TEST_OUTPUT ?? join(REPO_ROOT, 'build', 'ui-test-output');

function isLoopback(host: string): boolean {
  return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

export interface PageOptions extends FakeNativeOptions {
  /** Local storage as a previous run left it. */
  seed?: Record<string, string>;
  /** Installs the page clock at this time. */
  clockAt?: number;
  /** A plain browser: no native side at all. */
  browser?: boolean;
  /** A first start: the walkthrough and the first-use hints are not done yet. */
  firstRun?: boolean;
  /** The browser's user-agent text (the page tells the platform from it). */
  userAgent?: string;
}

export interface Harness {
  cloud: CloudStandin;
  app: StaticServer;
  /** Addresses the application tried to reach outside this machine. */
  aborted: string[];
  /** What the pages' security policy refused, as the browser reported it. */
  policyViolations: string[];
  /** Serious and critical accessibility violations found on the pages' states visited so far. */
  a11yViolations: string[];
  /** Checks the page as it stands now for accessibility violations (added to a11yViolations). */
  checkAccessibility(page: Page, state?: string): Promise<void>;
  newPage(options?: PageOptions): Promise<{ page: Page; context: BrowserContext }>;
  /** Closes every page opened so far. */
  closePages(): Promise<void>;
  close(): Promise<void>;
}

export async function startHarness(): Promise<Harness> {
  // Playwright gives the browser a fresh profile of its own (a new
  // --user-data-dir from mkdtemp) and removes it when the browser closes.
  const browser: Browser = await chromium.launch({
    executablePath: process.env.KESTRIN_CHROMIUM ?? '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const cloud = await startCloudStandin({ quiet: true });
  const app = await serveStatic(E2E_DIST);
  const aborted: string[] = [];
  const policyViolations: string[] = [];
  const a11yViolations: string[] = [];
  const contexts: BrowserContext[] = [];
  const pages: Page[] = [];
  // Pages whose fake clock a test set up (see closePages).
  const clocked = new Set<Page>();

  async function checkAccessibility(page: Page, state?: string) {
    if (page.isClosed()) return;
    try {
      a11yViolations.push(...(await accessibilityViolations(page, state)));
    } catch (error) {
      // A page that navigates away or closes under the check has no state to check.
      if (!page.isClosed() && !/context was destroyed|Target closed|has been closed/i.test(String(error))) throw error;
    }
  }

  async function newPage(options: PageOptions = {}) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...(options.userAgent ? { userAgent: options.userAgent } : {}) });
    contexts.push(context);
    let closed = false;
    context.on('close', () => {
      closed = true;
    });
    await context.route('**/*', async (route) => {
      const url = new URL(route.request().url());
      try {
        if (isLoopback(url.hostname)) return await route.continue();
        const prefix = SERVICE_HOSTS[url.hostname];
        if (prefix !== undefined && url.protocol === 'https:') {
          const target = `${cloud.url}${prefix}${url.pathname}${url.search}`;
          let response;
          try {
            response = await route.fetch({ url: target });
          } catch {
            // The stand-in dropped the connection (a scripted fault): so does the page's request.
            return await route.abort('connectionreset');
          }
          return await route.fulfill({ response });
        }
        aborted.push(url.href);
        return await route.abort('internetdisconnected');
      } catch (error) {
        // A test that ends while a request is still being answered closes the
        // page under it; nobody waits for that answer any more.
        if (closed || /disposed|closed/i.test(String(error))) return;
        throw error;
      }
    });
    if (options.clockAt !== undefined) await context.clock.install({ time: options.clockAt });
    if (options.seed) {
      // Local storage as a previous run left it; written once, before the first load.
      await context.addInitScript((seed: Record<string, string>) => {
        if (sessionStorage.getItem('__seeded')) return;
        sessionStorage.setItem('__seeded', '1');
        for (const [key, value] of Object.entries(seed)) localStorage.setItem(key, value);
      }, options.seed);
    }
    if (!options.firstRun) {
      // Tests of later starts: the first-run walkthrough and its hints were done then.
      await context.addInitScript(() => {
        for (const key of ['kestrin:walkthrough_completed', 'kestrin:feature_hints_shown']) if (localStorage.getItem(key) === null) localStorage.setItem(key, 'true');
      });
    }
    const { seed: _seed, clockAt: _clockAt, browser: plainBrowser, firstRun: _firstRun, userAgent: _userAgent, ...native } = options;
    // Plugin commands are refused as the program's permission table refuses them.
    if (!plainBrowser) await context.addInitScript(installFakeNative, { permissionTable, ...native });
    const page = await context.newPage();
    pages.push(page);
    if (options.clockAt !== undefined) clocked.add(page);
    for (const name of ['install', 'pauseAt', 'runFor', 'fastForward', 'setFixedTime', 'setSystemTime'] as const) {
      const method = page.clock[name].bind(page.clock) as (...args: unknown[]) => Promise<void>;
      (page.clock as unknown as Record<string, unknown>)[name] = (...args: unknown[]) => {
        clocked.add(page);
        return method(...args);
      };
    }
    // Every state a test takes a picture of is also checked for accessibility.
    const screenshot = page.screenshot.bind(page);
    page.screenshot = async (...args: Parameters<Page['screenshot']>) => {
      const shot = await screenshot(...args);
      await checkAccessibility(page, args[0]?.path ?? page.url());
      return shot;
    };
    page.on('console', (message) => {
      if (/Content Security Policy/i.test(message.text())) policyViolations.push(message.text());
    });
    return { page, context };
  }

  return {
    cloud,
    app,
    aborted,
    policyViolations,
    a11yViolations,
    checkAccessibility,
    newPage,
    async closePages() {
      // The state each test ends in is checked too. A test may leave the
      // page's clock paused; the check's own waits need it running. A page
      // whose clock no test touched keeps its real timers: resuming would
      // first put a fake clock into the running page, and on a busy machine
      // that can leave its timers stopped, and the check waiting forever.
      for (const page of pages.splice(0)) {
        if (!page.isClosed() && clocked.has(page)) await page.clock.resume().catch(() => undefined);
        await checkAccessibility(page);
      }
      clocked.clear();
      for (const context of contexts.splice(0)) await context.close().catch(() => undefined);
    },
    async close() {
      for (const context of contexts.splice(0)) await context.close().catch(() => undefined);
      await browser.close();
      await app.close();
      await cloud.close();
    },
  };
}

export function screenshotPath(name: string): string {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  return join(OUTPUT_DIR, name);
}

/**
 * One harness for a file's tests, handed to `take` once it runs. Before each
 * test the stand-in forgets its script and requests and the aborted list is
 * emptied; after each the test's pages close and, unless `policy` is false,
 * no page broke the security policy.
 */
export function useHarness(take: (harness: Harness) => void, { policy = true }: { policy?: boolean } = {}) {
  let harness: Harness | undefined;
  beforeAll(async () => {
    harness = await startHarness();
    take(harness);
  });
  afterAll(async () => {
    await harness?.close();
  });
  beforeEach(() => {
    harness!.cloud.reset();
    harness!.aborted.length = 0;
  });
  afterEach(async () => {
    await harness!.closePages();
    if (policy) expect(harness!.policyViolations.splice(0)).toEqual([]);
    expect(harness!.a11yViolations.splice(0)).toEqual([]);
  });
}

/**
 * The interface's own properties of every event named `name`, in arrival
 * order: what the analytics library adds by itself (its "$" and "mp_"
 * properties, the token, the identity and the time) left out.
 */
export function eventProperties(cloud: CloudStandin, name: string): Record<string, unknown>[] {
  return cloud
    .events()
    .filter((event) => event.event === name)
    .map((event) => Object.fromEntries(Object.entries(event.properties).filter(([key]) => !/^(\$|mp_)|^(token|distinct_id|time)$/.test(key))));
}

/** What the page's fake native side recorded: the commands called and the events emitted. */
export function native(page: Page): Promise<FakeNativeRecord> {
  return page.evaluate(() => {
    const record = (window as unknown as { __fakeNative: FakeNativeRecord }).__fakeNative;
    return { calls: record.calls, emitted: record.emitted };
  });
}

/** The arguments of every call of one command, in order. */
export async function calls(page: Page, cmd: string) {
  return (await native(page)).calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

/** Local storage of the stand-in's default user, signed in by e-mail a moment ago. */
export function signedInSeed(cloud: CloudStandin): Record<string, string> {
  const tokens = cloud.issueTokens(DEFAULT_USER.email);
  return {
    'kestrin-auth-token': tokens.access_token,
    'kestrin-auth-expiry': String(Date.now() + 600_000),
    'kestrin-refresh-token': tokens.refresh_token,
  };
}
