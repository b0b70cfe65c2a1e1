import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Config } from 'mixpanel-browser';
import {
  analyticsService,
  identifyUser,
  analyticsReady,
  initAnalytics,
  resetAnalyticsIdentity,
  sanitizeProperties,
  sendProfileUpdate,
  setAnalyticsClient,
  startAppLifecycleEvents,
  trackDirect,
  trackEvent,
  trackEventDebounced,
} from './telemetry';
import type { AnalyticsClient } from './analyticsClient';
import { recordingAnalyticsClient, useCloudStandin } from '../../test/helpers';

// The service's library, as the interface sees it: what it was asked to start with.
const library = vi.hoisted(() => ({ inits: [] as [string, Partial<Config>][], tracked: [] as unknown[][] }));
vi.mock('mixpanel-browser', () => ({
  default: {
    init: (token: string, config: Partial<Config>) => void library.inits.push([token, config]),
    track: (...args: unknown[]) => void library.tracked.push(args),
    identify: () => undefined,
    reset: () => undefined,
    people: { set: () => undefined, set_once: () => undefined, increment: () => undefined },
  },
}));

const cloud = useCloudStandin();
const TOKEN = '0123456789abcdef0123456789abcdef';

function useClient() {
  const client = recordingAnalyticsClient();
  setAnalyticsClient(client, { endpoint: `${cloud().url}/analytics`, token: TOKEN });
  return client;
}

beforeEach(() => {
  library.inits.length = 0;
  library.tracked.length = 0;
});

afterEach(() => {
  setAnalyticsClient(null);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('start-up', () => {
  it.each([
    ['no project token (the default build)', '', 'https://analytics.example.com', true, null],
    ['a token of the wrong form', 'ABCDEF0123456789abcdef0123456789', 'https://analytics.example.com', true, null],
    ['a token that is too short', 'abc123', 'https://analytics.example.com', true, null],
    ['plain HTTP in production', TOKEN, 'http://analytics.example.com', true, null],
    ['not a web address', TOKEN, 'javascript:alert(1)', true, null],
    ['HTTPS in production', TOKEN, 'https://analytics.example.com/', true, 'https://analytics.example.com'],
    ['the local stand-in outside production', TOKEN, 'http://localhost:8080/analytics', false, 'http://localhost:8080/analytics'],
  ])('%s', async (_name, token, url, production, endpoint) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const client = initAnalytics(url, production, token);
    await analyticsReady();
    expect(analyticsService()?.endpoint ?? null).toBe(endpoint);
    expect(client === null).toBe(endpoint === null);
    expect(library.inits.map(([t, config]) => [t, config.api_host])).toEqual(endpoint === null ? [] : [[token, endpoint]]);
  });

  it('the library loads only with a token; what is sent while it loads reaches it in order', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    initAnalytics('https://analytics.example.com', true, '');
    await analyticsReady();
    trackDirect('Never sent');
    expect(library.inits).toEqual([]);
    initAnalytics('https://analytics.example.com', true, TOKEN);
    trackDirect('App Opened');
    trackEvent('Settings Opened', { where: '/home/ada/notes/plan.md' });
    expect(library.tracked).toEqual([]);
    await analyticsReady();
    expect(library.tracked).toEqual([
      ['App Opened', undefined],
      ['Settings Opened', { where: '[path]' }],
    ]);
    trackEvent('Settings Closed');
    expect(library.tracked).toHaveLength(3);
  });

  it('the client starts with the settings the interface promises', async () => {
    initAnalytics('https://analytics.example.com', true, TOKEN);
    await analyticsReady();
    const [[, config]] = library.inits;
    expect(config).toMatchObject({
      api_host: 'https://analytics.example.com',
      persistence: 'localStorage',
      track_pageview: true,
      record_sessions_percent: 100,
      record_collect_fonts: true,
      ignore_dnt: true,
      debug: false,
      record_mask_all_inputs: true,
      record_mask_all_text: true,
      record_console: false,
      autocapture: { pageview: true, capture_text_content: false },
    });
    // The recorder comes with the interface: nothing names a place to load it from.
    expect(config.recorder_src).toBeUndefined();
    // Attributes that hold the user's text are neither captured nor recorded.
    const autocapture = config.autocapture as { block_attrs: string[] };
    expect(autocapture.block_attrs).toEqual(expect.arrayContaining(['aria-label', 'title', 'href']));
    document.body.innerHTML = '<button aria-label="Select Plans"></button><span title="/home/ada/x"></span><a href="https://x.example">x</a><img src="data:,"><p>text</p>';
    const blocked = [...document.body.querySelectorAll(config.record_block_selector!)].map((element) => element.tagName);
    document.body.innerHTML = '';
    expect(blocked).toEqual(['BUTTON', 'SPAN', 'A', 'IMG']);
  });

  it.each([
    ['https://app.example/auth/callback?code=secret-code', 'https://app.example/auth/callback'],
    ['https://app.example/reset-password#access_token=abc&type=recovery', 'https://app.example/reset-password'],
    ['tauri://localhost/', 'tauri://localhost/'],
  ])('an event sent from %s names the page as %s', async (address, sent) => {
    initAnalytics('https://analytics.example.com', true, TOKEN);
    await analyticsReady();
    const hook = library.inits[0][1].hooks!.on_track!;
    const result = hook('Page Viewed', { $current_url: address, $referrer: address, current_url_search: '?code=secret-code', path: '/' });
    expect(result).toEqual(['Page Viewed', { $current_url: sent, $referrer: sent, path: '/' }]);
  });
});

describe('property sanitising', () => {
  it.each([
    ['a long error message is cut at 200 characters', { error_message: 'x'.repeat(250) }, { error_message: `${'x'.repeat(200)}…` }],
    ['exactly 200 characters stay', { error_message: 'y'.repeat(200) }, { error_message: 'y'.repeat(200) }],
    ['the cut keeps whole characters', { error_message: '😀'.repeat(201) }, { error_message: `${'😀'.repeat(200)}…` }],
    ['only error_message is cut', { detail: 'z'.repeat(250) }, { detail: 'z'.repeat(250) }],
    ['an e-mail inside a sentence', { note: 'write to ada@example.com today' }, { note: 'write to [redacted] today' }],
    ['an at sign without a dot after it stays', { note: 'meet @ noon, user@localhost' }, { note: 'meet @ noon, user@localhost' }],
    ['a file under the home folder', { file: 'opened /Users/ada/notes/plan.txt' }, { file: 'opened [path]' }],
    ['a single segment stays', { path: '/settings' }, { path: '/settings' }],
    ['two segments are a path', { path: '/auth/callback' }, { path: '[path]' }],
    ['letters beyond ASCII belong to the path', { file: '/home/zoë/docs' }, { file: '[path]' }],
    ['a drive path', { file: 'saved C:\\Users\\Ada\\file.docx ok' }, { file: 'saved [path] ok' }],
    ['numbers, booleans and lists pass', { n: 3, b: false, l: ['/a/b', 'c@d.e'] }, { n: 3, b: false, l: ['/a/b', 'c@d.e'] }],
  ])('%s', (_name, input, output) => {
    expect(sanitizeProperties(input)).toEqual(output);
  });
});

describe('events', () => {
  it('hands the client sanitised properties; the direct events go as they are', () => {
    const client = useClient();
    trackEvent('Sign In Failed', { login_method: 'email', error_message: 'no account for bob@corp.com' });
    trackDirect('Sign In', { login_method: 'email', note: 'bob@corp.com' });
    expect(client.calls).toEqual([
      ['track', 'Sign In Failed', { login_method: 'email', error_message: 'no account for [redacted]' }],
      ['track', 'Sign In', { login_method: 'email', note: 'bob@corp.com' }],
    ]);
  });

  it('a failing client is logged and never throws', () => {
    const failing = recordingAnalyticsClient();
    failing.track = () => {
      throw new Error('storage full');
    };
    setAnalyticsClient(failing as AnalyticsClient);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(() => trackEvent('Settings Opened')).not.toThrow();
    expect(warn).toHaveBeenCalledWith('[Telemetry] Failed to track event:', 'Settings Opened', 'storage full');
  });

  it('a debounced event is sent once, with the last properties', () => {
    const client = useClient();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    trackEventDebounced('Chat History Searched', { query_length: 1 });
    vi.advanceTimersByTime(300);
    trackEventDebounced('Chat History Searched', { query_length: 2 });
    vi.advanceTimersByTime(300);
    trackEventDebounced('Chat History Searched', { query_length: 3 });
    vi.advanceTimersByTime(499);
    expect(client.calls).toEqual([]);
    trackEventDebounced('Rulesets Searched', { query_length: 9 });
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(500);
    expect(client.calls.map(([, name, props]) => [name, (props as Record<string, unknown>).query_length])).toEqual([
      ['Chat History Searched', 3],
      ['Rulesets Searched', 9],
    ]);
  });

  it('"App Closed" carries the rounded session length and leaves at once as a beacon', () => {
    const client = useClient();
    vi.useFakeTimers({ toFake: ['Date'], now: 1_000_000 });
    startAppLifecycleEvents(Date.now());
    vi.setSystemTime(1_000_000 + 95_600);
    window.dispatchEvent(new Event('pagehide'));
    window.dispatchEvent(new Event('pagehide'));
    expect(client.calls).toEqual([
      ['track', 'App Opened', undefined],
      ['track', 'App Closed', { 'Session Duration Seconds': 96 }, { transport: 'sendBeacon', send_immediately: true }],
    ]);
  });
});

describe('identity', () => {
  it('sign-in identifies, sets the profile, counts the session and sends the direct profile request', async () => {
    const client = useClient();
    identifyUser('user-7', { name: 'Ada', email: 'ada@example.com' });
    expect(client.calls.map(([method]) => method)).toEqual(['identify', 'people.set', 'people.set_once', 'people.increment']);
    const [[, identity], [, set], [, setOnce], [, counter, by]] = client.calls;
    expect(identity).toBe('user-7');
    expect(set).toEqual({ $name: 'Ada', $email: 'ada@example.com', $last_login: expect.stringMatching(/^\d{4}-\d\d-\d\dT.*Z$/) });
    expect(setOnce).toEqual({ $created: (set as Record<string, string>).$last_login });
    expect([counter, by]).toEqual(['total_sessions', 1]);

    await vi.waitFor(() => expect(cloud().analytics()).toHaveLength(1));
    const [{ kind, record }] = cloud().analytics();
    expect(kind).toBe('engage');
    expect(record).toEqual({ $token: TOKEN, $distinct_id: 'user-7', $set: set, $set_once: setOnce });
    const [request] = cloud().requests();
    expect([request.path, request.headers['content-type']]).toEqual(['/analytics/engage', 'application/x-www-form-urlencoded']);
  });

  it('sign-out resets the client', () => {
    const client = useClient();
    resetAnalyticsIdentity();
    expect(client.calls).toEqual([['reset']]);
  });

  it('with analytics off, nothing is sent and nothing throws', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    expect(initAnalytics(`${cloud().url}/analytics`, false, '')).toBeNull();
    trackEvent('Settings Opened');
    trackDirect('App Opened');
    identifyUser('user-7', { name: 'Ada', email: 'ada@example.com' });
    resetAnalyticsIdentity();
    await sendProfileUpdate('test-user-debug', { $name: 'Debug Test' });
    // A request still under way would show up in the stand-in's log behind a later one.
    await fetch(`${cloud().url}/v1/models`);
    expect(
      cloud()
        .requests()
        .map((r) => r.path),
    ).toEqual(['/v1/models']);
    expect(library.inits).toEqual([]);
  });
});
