import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AnalyticsClient } from './analyticsClient';
import { identifyUser, resetAnalyticsIdentity, sanitizeProperties, setAnalyticsClient, startAppLifecycleEvents, trackEvent, trackEventDebounced } from './telemetry';
import { memoryStorage, useCloudStandin } from '../../test/helpers';

const cloud = useCloudStandin();
const TOKEN = '0123456789abcdef0123456789abcdef';

function useClient() {
  const client = new AnalyticsClient({ endpoint: `${cloud().url}/analytics`, token: TOKEN, storage: memoryStorage() });
  setAnalyticsClient(client);
  return client;
}

async function settle(count: number) {
  await vi.waitFor(() => expect(cloud().analytics().length).toBeGreaterThanOrEqual(count));
}

afterEach(() => {
  setAnalyticsClient(null);
  vi.useRealTimers();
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
  it('sends sanitised properties with the project token to the configured endpoint only', async () => {
    const client = useClient();
    trackEvent('Sign In Failed', { login_method: 'email', error_message: 'no account for bob@corp.com' });
    await settle(1);
    const [{ kind, record }] = cloud().analytics();
    expect(kind).toBe('track');
    expect(record.event).toBe('Sign In Failed');
    expect(record.properties).toMatchObject({ login_method: 'email', error_message: 'no account for [redacted]', token: TOKEN, distinct_id: client.distinctId });
    expect(cloud().requests().map((r) => r.path)).toEqual(['/analytics/track']);
  });

  it('a failing client is logged and never throws', async () => {
    setAnalyticsClient({ track: () => Promise.reject(new Error('offline')) } as unknown as AnalyticsClient);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(() => trackEvent('Settings Opened')).not.toThrow();
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('[Telemetry] Failed to track event:', 'Settings Opened', 'offline'));
  });

  it('a debounced event is sent once, with the last properties', async () => {
    useClient();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    trackEventDebounced('Chat History Searched', { query_length: 1 });
    vi.advanceTimersByTime(300);
    trackEventDebounced('Chat History Searched', { query_length: 2 });
    vi.advanceTimersByTime(300);
    trackEventDebounced('Chat History Searched', { query_length: 3 });
    vi.advanceTimersByTime(499);
    trackEventDebounced('Rulesets Searched', { query_length: 9 });
    vi.advanceTimersByTime(1);
    vi.advanceTimersByTime(500);
    vi.useRealTimers();
    await settle(2);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(cloud().events().map((e) => [e.event, e.properties.query_length])).toEqual([
      ['Chat History Searched', 3],
      ['Rulesets Searched', 9],
    ]);
  });

  it('"App Closed" carries the rounded session length', async () => {
    useClient();
    vi.useFakeTimers({ toFake: ['Date'], now: 1_000_000 });
    startAppLifecycleEvents(Date.now());
    vi.setSystemTime(1_000_000 + 95_600);
    window.dispatchEvent(new Event('pagehide'));
    window.dispatchEvent(new Event('pagehide'));
    vi.useRealTimers();
    await settle(2);
    expect(cloud().events().map((e) => [e.event, e.properties['Session Duration Seconds']])).toEqual([
      ['App Opened', undefined],
      ['App Closed', 96],
    ]);
  });
});

describe('identity', () => {
  beforeEach(() => {
    useClient();
  });

  it('sign-in identifies, sets the profile once, counts the session and sends the direct profile request', async () => {
    identifyUser('user-7', { name: 'Ada', email: 'ada@example.com' });
    await settle(5);
    const engage = cloud().analytics().filter((a) => a.kind === 'engage').map((a) => a.record);
    const direct = engage.find((r) => r.$set && r.$set_once);
    expect(direct).toMatchObject({ $token: TOKEN, $distinct_id: 'user-7', $set: { $name: 'Ada', $email: 'ada@example.com' } });
    expect(engage.filter((r) => r.$distinct_id === 'user-7')).toHaveLength(4);
    const identify = cloud().events().find((e) => e.event === '$identify');
    expect(identify?.properties.$identified_id).toBe('user-7');
  });

  it('sign-out continues under a new anonymous identity', async () => {
    identifyUser('user-7', { name: 'Ada', email: 'ada@example.com' });
    resetAnalyticsIdentity();
    trackEvent('Settings Opened');
    await vi.waitFor(() => expect(cloud().events().some((e) => e.event === 'Settings Opened')).toBe(true));
    const event = cloud().events().find((e) => e.event === 'Settings Opened')!;
    expect(event.properties.distinct_id).toMatch(/^\$device:/);
  });
});
