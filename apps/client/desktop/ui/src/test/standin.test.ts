// The stand-in itself: what later suites rely on beyond the calls the
// services already exercise.
import { describe, expect, it } from 'vitest';
import { DEFAULT_USER } from '../../../../../../tests/e2e/cloud-standin/server.mjs';
import { useCloudStandin } from './helpers';

const cloud = useCloudStandin();

describe('cloud stand-in', () => {
  it('serves the cloud conversations of the bearer only', async () => {
    cloud().script({
      chats: {
        [DEFAULT_USER.email]: [
          {
            id: 'c1',
            title: 'First',
            messages: [
              { role: 'user', content: 'hi' },
              { role: 'assistant', content: 'hello' },
            ],
          },
          { id: 'c2', title: '', messages: [] },
        ],
      },
    });
    const { access_token } = cloud().issueTokens(DEFAULT_USER.email);
    const auth = { Authorization: `Bearer ${access_token}` };
    expect((await fetch(`${cloud().url}/v1/chats`)).status).toBe(401);
    expect((await fetch(`${cloud().url}/v1/chats`, { headers: { Authorization: 'Bearer forged.token.here' } })).status).toBe(401);
    const list = await (await fetch(`${cloud().url}/v1/chats?limit=1&offset=1`, { headers: auth })).json();
    expect(list.data.chats.map((c: { id: string }) => c.id)).toEqual(['c2']);
    const messages = await (await fetch(`${cloud().url}/v1/chats/c1/messages?limit=200&offset=0`, { headers: auth })).json();
    expect(messages.data.messages).toEqual([
      { role: 'user', content: 'hi' },
      { role: 'assistant', content: 'hello' },
    ]);
    expect((await fetch(`${cloud().url}/v1/chats/nope/messages`, { headers: auth })).status).toBe(404);
  });

  it('refresh tokens work once', async () => {
    const { refresh_token } = cloud().issueTokens(DEFAULT_USER.email);
    const refresh = () => fetch(`${cloud().url}/v1/auth/refresh`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ refresh_token }) });
    expect((await refresh()).status).toBe(200);
    expect((await refresh()).status).toBe(401);
  });

  it('faults apply the given number of times, and unknown routes answer 404', async () => {
    cloud().script({ faults: [{ method: 'GET', path: '/v1/mod*', status: 503, text: 'busy', times: 1 }] });
    expect((await fetch(`${cloud().url}/v1/models`)).status).toBe(503);
    expect((await fetch(`${cloud().url}/v1/models`)).status).toBe(200);
    expect((await fetch(`${cloud().url}/v1/nothing`)).status).toBe(404);
    expect(
      cloud()
        .requests()
        .map((r) => [r.path, r.status]),
    ).toEqual([
      ['/v1/models', 503],
      ['/v1/models', 200],
      ['/v1/nothing', 404],
    ]);
  });

  it('the canvas stream wants a token it issued; the canvas upload answers as the upload', async () => {
    const stream = (authorization?: string) =>
      fetch(`${cloud().url}/v1/canvas/stream`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...(authorization ? { Authorization: authorization } : {}) },
        body: '{}',
      });
    const { access_token } = cloud().issueTokens(DEFAULT_USER.email);
    const tampered = access_token.slice(0, -1) + (access_token.endsWith('A') ? 'B' : 'A');
    for (const refused of [undefined, 'Bearer', 'Bearer forged.token.here', `Bearer ${tampered}`, `Basic ${access_token}`]) {
      expect((await stream(refused)).status, String(refused)).toBe(401);
    }
    const answer = await stream(`Bearer ${access_token}`);
    expect(answer.status).toBe(200);
    expect(await answer.text()).not.toBe('');
    // Without its token the upload is refused exactly as the plain one.
    const upload = await fetch(`${cloud().url}/v1/canvas/upload`, { method: 'POST' });
    expect([upload.status, await upload.json()]).toEqual([401, { error: 'missing bearer token' }]);
  });

  it('answers preflights so a page of another origin may call it', async () => {
    const response = await fetch(`${cloud().url}/v1/auth/signin`, { method: 'OPTIONS' });
    expect(response.status).toBe(204);
    expect(response.headers.get('access-control-allow-headers')).toContain('Authorization');
  });

  it('extra routes slot in beside the built-in ones', async () => {
    cloud().addRoutes([{ method: 'GET', path: '/health', handle: () => ({ status: 200, json: { healthy: true } }) }]);
    expect(await (await fetch(`${cloud().url}/health`)).json()).toEqual({ healthy: true });
  });
});
