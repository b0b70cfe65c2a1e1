// A stand-in for the cloud service, on loopback only. It speaks the service
// API the programs and the user interface call, keeps a log of every request
// for the tests to read, and can be scripted to fail in the ways the real
// service can (error statuses, odd bodies, delays, dropped connections).
//
// Routes live in ./routes, one module per area; each exports a function that
// returns [{method, path (text or RegExp), handle(context)}]. A new area (the
// answer stream, uploads, hello, health) is one more module added to ROUTES,
// or routes passed to startCloudStandin({routes}) / standin.addRoutes().
//
// A handler gets {method, path, params, query, headers, body, rawBody,
// rawBuffer, state, entry, req, res} and returns {status, json | text, headers} — or takes over
// the response itself (streams) and returns {handled: true}.
//
// Control endpoints (under /__standin/, for other processes):
//   GET  /__standin/requests          the request log (control calls excluded)
//   GET  /__standin/analytics         decoded analytics records
//   GET  /__standin/mail              the messages "sent" (reset links), oldest first
//   POST /__standin/script            {faults?, config?, users?, chats?}; see script()
//   POST /__standin/reset             back to the initial state

import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { createTokenIssuer } from './tokens.mjs';
import { authRoutes } from './routes/auth.mjs';
import { modelRoutes, DEFAULT_MODELS } from './routes/models.mjs';
import { chatRoutes } from './routes/chats.mjs';
import { analyticsRoutes } from './routes/analytics.mjs';
import { streamRoutes } from './routes/stream.mjs';
import { hostedAuthRoutes } from './routes/hostedAuth.mjs';

export const ROUTES = [authRoutes, hostedAuthRoutes, modelRoutes, chatRoutes, analyticsRoutes, streamRoutes];

export const DEFAULT_USER = Object.freeze({
  email: 'ada@example.com',
  password: 'correct horse battery',
  fullName: 'Ada Lovelace',
});

const CORS_HEADERS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  'Access-Control-Expose-Headers': 'Location',
  'Access-Control-Allow-Headers': 'Content-Type, Authorization, apikey',
  'Access-Control-Max-Age': '600',
};

const MAX_BODY_BYTES = 16 * 1024 * 1024;

function defaultConfig() {
  return {
    tokenLifetimeSeconds: 3600,
    expiresIn: 3600,
    authShape: 'flat',
    omitRefreshToken: false,
    otpCode: '123456',
    models: structuredClone(DEFAULT_MODELS),
    defaultModelId: null,
  };
}

function freshState(tokens, seedUsers) {
  const state = {
    tokens,
    config: defaultConfig(),
    users: new Map(),
    refreshTokens: new Map(),
    chats: new Map(),
    faults: [],
    analytics: [],
    mail: [],
  };
  for (const user of seedUsers) addUser(state, user);
  return state;
}

function addUser(state, { email, password, fullName = '', confirmed = true, id = randomUUID() }) {
  const user = { id, email: email.toLowerCase(), password, fullName, confirmed };
  state.users.set(user.email, user);
  return user;
}

function matchPath(pattern, path) {
  if (typeof pattern === 'string') return pattern === path ? [] : null;
  const match = pattern.exec(path);
  return match ? match.slice(1) : null;
}

function faultMatches(fault, method, path) {
  if (fault.method && fault.method.toUpperCase() !== method) return false;
  if (fault.path.endsWith('*')) return path.startsWith(fault.path.slice(0, -1));
  return fault.path === path;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function parseBody(buffer, contentType) {
  const text = buffer.toString('utf8');
  if (/application\/json/i.test(contentType ?? '')) {
    try {
      return { text, json: JSON.parse(text) };
    } catch {
      return { text, json: undefined };
    }
  }
  return { text, json: undefined };
}

function send(res, { status = 200, json, text, headers = {} }) {
  const body = json !== undefined ? JSON.stringify(json) : (text ?? '');
  const type = json !== undefined ? 'application/json' : 'text/plain; charset=utf-8';
  res.writeHead(status, { 'Content-Type': type, ...CORS_HEADERS, ...headers });
  res.end(body);
}

/**
 * Starts the stand-in. Options: port (0 = any free one), host (loopback only),
 * users (seeded accounts; DEFAULT_USER when absent), routes (extra route
 * lists), quiet.
 */
export async function startCloudStandin(options = {}) {
  const host = options.host ?? '127.0.0.1';
  if (!/^(127\.\d+\.\d+\.\d+|::1|localhost)$/.test(host)) throw new Error(`the stand-in listens on loopback only, not ${host}`);
  const tokens = createTokenIssuer();
  const seedUsers = options.users ?? [DEFAULT_USER];
  let state = freshState(tokens, seedUsers);
  const routes = [...ROUTES.flatMap((make) => make()), ...(options.routes ?? [])];
  const log = [];
  let seq = 0;

  function script(patch = {}) {
    if (patch.config) Object.assign(state.config, structuredClone(patch.config));
    if (patch.faults) {
      for (const fault of patch.faults) state.faults.push({ times: Infinity, ...fault, used: 0 });
    }
    if (patch.users) for (const user of patch.users) addUser(state, user);
    if (patch.chats) {
      for (const [email, chats] of Object.entries(patch.chats)) {
        const user = state.users.get(email.toLowerCase());
        if (!user) throw new Error(`no user ${email} for chats`);
        state.chats.set(
          user.id,
          chats.map((chat) => ({ id: chat.id ?? randomUUID(), title: chat.title ?? '', createdAt: new Date().toISOString(), messages: chat.messages ?? [] })),
        );
      }
    }
  }

  function reset() {
    state = freshState(tokens, seedUsers);
    log.length = 0;
  }

  async function control(req, res, url) {
    const path = url.pathname.slice('/__standin'.length);
    if (req.method === 'GET' && path === '/requests') return send(res, { json: log });
    if (req.method === 'GET' && path === '/analytics') return send(res, { json: state.analytics });
    if (req.method === 'GET' && path === '/mail') return send(res, { json: state.mail });
    if (req.method === 'POST' && path === '/script') {
      const body = parseBody(await readBody(req), 'application/json').json ?? {};
      try {
        script(body);
      } catch (error) {
        return send(res, { status: 400, json: { error: { message: error.message } } });
      }
      return send(res, { json: { ok: true } });
    }
    if (req.method === 'POST' && path === '/reset') {
      reset();
      return send(res, { json: { ok: true } });
    }
    return send(res, { status: 404, json: { error: { message: 'unknown control call' } } });
  }

  async function handle(req, res) {
    const url = new URL(req.url ?? '/', `http://${host}`);
    if (url.pathname.startsWith('/__standin/')) return control(req, res, url);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, CORS_HEADERS);
      res.end();
      return;
    }
    const raw = await readBody(req);
    const { text, json } = parseBody(raw, req.headers['content-type']);
    const entry = {
      seq: ++seq,
      time: new Date().toISOString(),
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: {
        'content-type': req.headers['content-type'],
        authorization: req.headers.authorization,
      },
      body: json ?? text,
      status: 0,
    };
    log.push(entry);

    const fault = state.faults.find((candidate) => candidate.used < candidate.times && faultMatches(candidate, req.method, url.pathname));
    if (fault) {
      fault.used += 1;
      if (fault.delayMs) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
      if (fault.drop) {
        entry.status = -1;
        req.socket.destroy();
        return;
      }
      if (fault.status !== undefined) {
        entry.status = fault.status;
        return send(res, { status: fault.status, json: fault.json, text: fault.text, headers: fault.headers });
      }
      // A delay-only fault lets the route answer afterwards.
    }

    for (const route of routes) {
      if (route.method !== req.method) continue;
      const params = matchPath(route.path, url.pathname);
      if (params === null) continue;
      const result = await route.handle({
        method: req.method,
        path: url.pathname,
        params,
        query: url.searchParams,
        headers: req.headers,
        body: json,
        rawBody: text,
        rawBuffer: raw,
        state,
        entry,
        req,
        res,
      });
      if (result?.handled) {
        entry.status = res.statusCode;
        return;
      }
      entry.status = result.status ?? 200;
      return send(res, result);
    }
    entry.status = 404;
    send(res, { status: 404, json: { error: { message: `No route for ${req.method} ${url.pathname}` } } });
  }

  const server = createServer((req, res) => {
    handle(req, res).catch((error) => {
      if (!res.headersSent) send(res, { status: 500, json: { error: { message: String(error?.message ?? error) } } });
      else res.destroy();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, host, resolve);
  });
  const { port } = server.address();
  const url = `http://${host.includes(':') ? `[${host}]` : host}:${port}`;
  if (!options.quiet) console.log(`[cloud-standin] listening on ${url}`);

  return {
    url,
    port,
    /** Every request so far (control calls excluded), oldest first. */
    requests: () => log.map((entry) => ({ ...entry })),
    /** Decoded analytics records: {kind: "track" | "engage" | "record", record}. */
    analytics: () => state.analytics.map((item) => structuredClone(item)),
    /** Messages the service "sent" ({to, kind, link}), oldest first. */
    mail: () => state.mail.map((item) => ({ ...item })),
    /**
     * The tracked events in the order the page made them (their own "time"),
     * not the order their requests arrived: the library sends in batches and
     * retries, so a later batch can arrive first on a busy machine.
     */
    events: () =>
      state.analytics
        .filter((item) => item.kind === 'track')
        .flatMap((item) => (item.record?.event ? [item.record] : []))
        .map((record, arrival) => ({ record, arrival, time: typeof record.properties?.time === 'number' ? record.properties.time : Infinity }))
        .sort((a, b) => a.time - b.time || a.arrival - b.arrival)
        .map(({ record }) => record),
    /** Session-recording batches ({params, events}), in arrival order. */
    recordings: () => state.analytics.filter((item) => item.kind === 'record').map((item) => structuredClone(item.record)),
    script,
    reset,
    /** Routes added here are matched before the built-in ones, so a test can replace any of them. */
    addRoutes(extra) {
      routes.unshift(...extra);
    },
    /** Signs a token for a seeded user, as a sign-in would. */
    issueTokens(email) {
      const user = state.users.get(email.toLowerCase());
      if (!user) throw new Error(`no user ${email}`);
      const access = tokens.accessToken(user, state.config.tokenLifetimeSeconds);
      const refresh = tokens.refreshToken();
      state.refreshTokens.set(refresh, user.id);
      return { access_token: access, refresh_token: refresh, user: { id: user.id, email: user.email } };
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
