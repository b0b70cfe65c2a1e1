// The answer stream, hello and health.
//
// POST /stream answers from a queue of scripted scenarios (config
// `streamScenarios`, one taken per request; when it is empty a short default
// answer). A scenario is {status?, body?, chunks?, delayMs?, stallMs?, drop?}:
// with a status outside 2xx, `body` is the error text; otherwise `chunks`
// (texts, or `chunksHex`: bytes in hex, for cuts inside a character) are
// written one by one with `delayMs` between them, then the
// reply either ends, stalls for `stallMs` first, or is cut off (`drop`).
//
// POST /upload checks its multipart/form-data body (a "file" part with a file
// name and content type, a "provider" field) and a bearer token; it answers
// config `upload` when set ({status, json | text}), else {providerRef,
// expiresAt}. What it found is kept in the request log under `upload`.
//
// POST /v1/canvas/stream and /v1/canvas/upload answer as /stream and /upload;
// the canvas stream refuses a request without a bearer token this service
// issued and that has not expired (401).
//
// GET /hello and GET /health answer config `hello` / `health`
// ({status, text, delayMs}).

const DEFAULT_ANSWER = [
  '{"type":"thought","text":"thinking"}\n',
  '{"type":"content","text":"Hello"}\n',
  '{"type":"complete","stats":{"totalSections":0,"totalComponents":0,"durationMs":1}}\n',
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function parseMultipart(text, contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType ?? '');
  if (!match) return null;
  const pieces = text.split(`--${match[1] ?? match[2]}`);
  if (pieces.length < 3 || !pieces[pieces.length - 1].startsWith('--')) return null;
  const parts = [];
  for (const piece of pieces.slice(1, -1)) {
    if (!piece.startsWith('\r\n') || !piece.endsWith('\r\n')) return null;
    const body = piece.slice(2, -2);
    const split = body.indexOf('\r\n\r\n');
    if (split < 0) return null;
    const head = body.slice(0, split);
    const disposition = /^content-disposition:\s*form-data;\s*name="([^"]*)"(?:;\s*filename="((?:[^"\\]|\\.)*)")?\s*$/im.exec(head);
    if (!disposition) return null;
    const type = /^content-type:\s*(.*)$/im.exec(head);
    parts.push({
      name: disposition[1],
      // Form encoding writes a quote and line breaks of a name as %22, %0D, %0A.
      filename: disposition[2]?.replace(/%22/g, '"').replace(/%0D/g, '\r').replace(/%0A/g, '\n'),
      type: type?.[1],
      data: body.slice(split + 4),
    });
  }
  return parts;
}

function hasBearer(headers) {
  return /^Bearer \S+$/.test(headers.authorization ?? '');
}

function validBearer({ headers, state }) {
  const match = /^Bearer (\S+)$/.exec(headers.authorization ?? '');
  return match !== null && state.tokens.verify(match[1]) !== null;
}

export function streamRoutes() {
  const routes = [
    {
      method: 'POST',
      path: '/stream',
      async handle({ state, res }) {
        const queue = state.config.streamScenarios ?? [];
        const scenario = queue.length > 0 ? queue.shift() : { chunks: DEFAULT_ANSWER };
        const status = scenario.status ?? 200;
        if (status < 200 || status > 299) return { status, text: scenario.body ?? '' };
        // The page's own fetch (a plain browser, or the interface tests' fake
        // program) reads the stream from another origin.
        res.writeHead(status, { 'Content-Type': 'application/x-ndjson', 'Access-Control-Allow-Origin': '*' });
        res.flushHeaders();
        const chunks = scenario.chunksHex ? scenario.chunksHex.map((hex) => Buffer.from(hex, 'hex')) : (scenario.chunks ?? []);
        for (const chunk of chunks) {
          if (res.destroyed) return { handled: true };
          res.write(chunk);
          if (scenario.delayMs) await sleep(scenario.delayMs);
        }
        if (scenario.stallMs) await sleep(scenario.stallMs);
        if (scenario.drop) {
          res.socket?.destroy();
          return { handled: true };
        }
        if (!res.destroyed) res.end();
        return { handled: true };
      },
    },
    {
      method: 'POST',
      path: '/upload',
      handle({ headers, rawBody, entry, state }) {
        if (!hasBearer(headers)) return { status: 401, json: { error: 'missing bearer token' } };
        const parts = parseMultipart(rawBody, headers['content-type']);
        if (!parts) return { status: 400, json: { error: 'not a multipart body' } };
        const file = parts.find((p) => p.name === 'file');
        const provider = parts.filter((p) => p.name === 'provider');
        if (!file || file.filename === undefined) return { status: 400, json: { error: 'missing file part' } };
        if (provider.length !== 1 || provider[0].filename !== undefined) return { status: 400, json: { error: 'expected one provider field' } };
        entry.upload = { parts: parts.map((p) => p.name), filename: file.filename, type: file.type, content: file.data, provider: provider[0].data };
        if (state.config.upload) return state.config.upload;
        return { json: { providerRef: `files/${file.filename}`, expiresAt: '2030-01-01T00:00:00Z' } };
      },
    },
    {
      method: 'GET',
      path: '/hello',
      async handle({ state }) {
        const hello = state.config.hello ?? { status: 200, text: 'Hello from the stand-in' };
        if (hello.delayMs) await sleep(hello.delayMs);
        return { status: hello.status ?? 200, text: hello.text ?? '' };
      },
    },
    {
      method: 'GET',
      path: '/health',
      async handle({ state }) {
        const health = state.config.health ?? { status: 200, text: 'ok' };
        if (health.delayMs) await sleep(health.delayMs);
        return { status: health.status ?? 200, text: health.text ?? '' };
      },
    },
  ];
  // The service's canvas paths answer as the plain ones; the stream there
  // wants a bearer token, as the upload always does.
  const stream = routes.find((route) => route.path === '/stream');
  const upload = routes.find((route) => route.path === '/upload');
  routes.push(
    {
      method: 'POST',
      path: '/v1/canvas/stream',
      handle: (context) => (validBearer(context) ? stream.handle(context) : { status: 401, json: { error: 'invalid bearer token' } }),
    },
    { method: 'POST', path: '/v1/canvas/upload', handle: (context) => upload.handle(context) },
  );
  return routes;
}
