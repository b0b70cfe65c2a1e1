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
// GET /hello and GET /health answer config `hello` / `health`
// ({status, text, delayMs}).

const DEFAULT_ANSWER = [
  '{"type":"thought","text":"thinking"}\n',
  '{"type":"content","text":"Hello"}\n',
  '{"type":"complete","stats":{"totalSections":0,"totalComponents":0,"durationMs":1}}\n',
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function streamRoutes() {
  return [
    {
      method: 'POST',
      path: '/stream',
      async handle({ state, res }) {
        const queue = state.config.streamScenarios ?? [];
        const scenario = queue.length > 0 ? queue.shift() : { chunks: DEFAULT_ANSWER };
        const status = scenario.status ?? 200;
        if (status < 200 || status > 299) return { status, text: scenario.body ?? '' };
        res.writeHead(status, { 'Content-Type': 'application/x-ndjson' });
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
}
