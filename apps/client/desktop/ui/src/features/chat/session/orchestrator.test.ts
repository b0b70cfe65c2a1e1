import { describe, expect, it } from 'vitest';
import { useCloudStandin } from '../../../test/helpers';
import { QuorvelOrchestrator, ShellOrchestrator, type StreamCallbacks } from './orchestrator';
import { uploadAttachments } from './attachmentUploader';

const standin = useCloudStandin();
const line = (event: Record<string, unknown>) => `${JSON.stringify(event)}\n`;

function recorder() {
  const seen: string[] = [];
  const stored: unknown[] = [];
  const callbacks: StreamCallbacks = {
    onContent: (text) => seen.push(`content:${text}`),
    onError: (message, context, recoverable) => seen.push(`error:${context}:${message}:${recoverable}`),
    onStreamComplete: (answer) => void stored.push(answer),
    onStreamError: (error) => seen.push(`failed:${error.message}`),
  };
  return { seen, stored, callbacks };
}

describe('direct stream intake', () => {
  it('skips a line that is not JSON, handles a last line without a line feed, and keeps a recoverable error', async () => {
    standin().script({
      config: {
        streamScenarios: [
          {
            chunks: [
              line({ type: 'content', text: 'a' }),
              'not json\n',
              line({ type: 'error', message: 'slow', context: 'ctx', recoverable: true }),
              '{"type":"content","text":"b"}',
            ],
          },
        ],
      },
    } as any);
    const { seen, stored, callbacks } = recorder();
    const result = await new QuorvelOrchestrator(standin().url).stream({ prompt: 'p', sessionId: 's1', context: { snapshot: {}, history: [] }, model: 'm', mcp: true }, callbacks);
    expect(seen).toEqual(['content:a', 'error:ctx:slow:true', 'content:b']);
    expect(result).toMatchObject({ ok: true, content: 'ab', errors: ['[ctx] slow'] });
    expect(stored).toHaveLength(1);
    const body = standin()
      .requests()
      .find((r) => r.path === '/stream')!.body as Record<string, unknown>;
    expect(body).toEqual({ prompt: 'p', context: { snapshot: {}, history: [] }, chatId: 's1', l1Model: 'm', mcp: { enabled: true } });
  });

  it.each([
    [
      'a 200 without events',
      { chunks: [] },
      ['error:Quorvel:No response received. The server may have encountered an error processing your request. Please try again.:false', 'failed:Stream failed'],
    ],
    ['an error status', { status: 503, body: 'busy' }, ['error:Quorvel:HTTP 503: busy:false', 'failed:HTTP 503: busy']],
    [
      'a non-recoverable error after content',
      { chunks: [line({ type: 'content', text: 'x' }), line({ type: 'error', message: 'bad', context: 'model' })] },
      ['content:x', 'error:model:bad:false', 'failed:Stream failed'],
    ],
  ])('%s fails the run and stores nothing', async (_name, scenario, expected) => {
    standin().script({ config: { streamScenarios: [scenario] } } as any);
    const { seen, stored, callbacks } = recorder();
    const result = await new QuorvelOrchestrator(standin().url).stream({ prompt: 'p', context: { snapshot: {}, history: [] } }, callbacks);
    expect(result.ok).toBe(false);
    expect(seen).toEqual(expected);
    expect(stored).toEqual([]);
  });

  it('logs the size of the body, never the prompt or context', async () => {
    const lines: string[] = [];
    const original = console.log;
    console.log = (...args: unknown[]) => void lines.push(args.join(' '));
    try {
      await new QuorvelOrchestrator(standin().url).stream({ prompt: 'secret prompt', context: { snapshot: {}, history: [{ role: 'user', content: 'private history' }] } }, {});
    } finally {
      console.log = original;
    }
    expect(lines.join('\n')).not.toMatch(/secret prompt|private history/);
    expect(lines.join('\n')).toMatch(/Posting \d+ characters/);
  });
});

describe('shell stream intake', () => {
  it('a rejected stream_prompt with a plain text reaches onError with that text', async () => {
    const { seen, callbacks } = recorder();
    const orchestrator = new ShellOrchestrator('https://x/v1/canvas', {
      call: async (cmd) => {
        if (cmd === 'stream_prompt') throw 'Stream error: connection refused';
        return null as never;
      },
      subscribe: async () => () => undefined,
      auth: () => ({ isTokenExpired: () => false, refreshToken: async () => true, getToken: () => null }),
    });
    const result = await orchestrator.stream({ prompt: 'p', context: { snapshot: {}, history: [] } }, callbacks);
    expect(seen).toEqual(['error:Desktop:Stream error: connection refused:false', 'failed:Stream error: connection refused']);
    expect(result.errors).toEqual(['[Desktop] Stream error: connection refused']);
  });
});

describe('shell stream intake without its events', () => {
  it('a refused event subscription fails the run without calling the program', async () => {
    const { seen, callbacks } = recorder();
    const called: string[] = [];
    const orchestrator = new ShellOrchestrator('https://x/v1/canvas', {
      call: async (cmd) => void called.push(cmd) as never,
      subscribe: async () => {
        throw 'Command plugin:event|listen not allowed by ACL';
      },
      auth: () => ({ isTokenExpired: () => false, refreshToken: async () => true, getToken: () => null }),
    });
    const result = await orchestrator.stream({ prompt: 'p', context: { snapshot: {}, history: [] } }, callbacks);
    expect(result.ok).toBe(false);
    expect(seen).toEqual(['error:Desktop:Command plugin:event|listen not allowed by ACL:false', 'failed:Command plugin:event|listen not allowed by ACL']);
    expect(called).toEqual([]);
    expect(orchestrator.isStreaming()).toBe(false);
  });
});

describe('attachment pre-upload', () => {
  const infos = [
    { id: 'md', originalFilename: 'notes.md', mimeType: 'text/markdown', sizeBytes: 5, cachedProviderRef: null },
    { id: 'png', originalFilename: 'a.png', mimeType: 'image/png', sizeBytes: 3, cachedProviderRef: null },
    { id: 'cached', originalFilename: 'c.pdf', mimeType: 'application/pdf', sizeBytes: 3, cachedProviderRef: 'files/old' },
  ];
  function deps(reply: (name: string) => { status: number; text: string }) {
    const cached: unknown[] = [];
    const posted: string[] = [];
    return {
      cached,
      posted,
      deps: {
        call: async (cmd: string, args?: Record<string, unknown>) => {
          if (cmd === 'get_attachment_upload_info') return infos as never;
          if (cmd === 'get_attachment_content') return { data: btoa(`content of ${String(args?.attachmentId)}`) } as never;
          if (cmd === 'cache_provider_ref') return void cached.push(args) as never;
          throw new Error(cmd);
        },
        post: async (_method: string, url: string, headers: [string, string][], body: Uint8Array) => {
          const text = new TextDecoder().decode(body);
          const name = /filename="([^"]+)"/.exec(text)![1];
          posted.push(`${url} ${name} ${headers.find(([h]) => h === 'Authorization')?.[1]}`);
          return { headers: [], ...reply(name) };
        },
      },
    };
  }

  it.each([
    ['claude', { md: '__inline__', png: '__inline__', cached: 'files/old' }, []],
    ['openai', { md: '__inline__', png: 'ref-a.png', cached: 'files/old' }, ['a.png']],
    ['gemini', { md: 'ref-notes.md', png: 'ref-a.png', cached: 'files/old' }, ['notes.md', 'a.png']],
  ])('provider %s', async (provider, refs, uploaded) => {
    const run = deps((name) => ({ status: 200, text: JSON.stringify({ uploadId: `ref-${name}` }) }));
    const result = await uploadAttachments(['md', 'png', 'cached'], provider, 'https://svc/v1/canvas/', 'tok', run.deps);
    expect(Object.fromEntries(Object.entries(result).map(([id, ref]) => [id, ref.providerRef]))).toEqual(refs);
    expect(run.posted).toEqual(uploaded.map((name) => `https://svc/v1/canvas/upload ${name} Bearer tok`));
    expect(result.png?.expiresAt ?? null).toBeNull();
  });

  it('leaves out an attachment whose upload is refused or answered without a reference', async () => {
    const run = deps((name) => (name === 'a.png' ? { status: 413, text: 'too big' } : { status: 200, text: '{"other":1}' }));
    const result = await uploadAttachments(['md', 'png'], 'gemini', 'https://svc/v1/canvas', null, run.deps);
    expect(result).toEqual({ cached: { providerRef: 'files/old', expiresAt: null } });
    expect(run.cached).toEqual([]);
    expect(run.posted[0]).toMatch(/ undefined$/);
  });
});
