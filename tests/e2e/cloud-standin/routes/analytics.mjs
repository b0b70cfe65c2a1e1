// The usage-analytics sink, as the service's browser library talks to it:
// events (/analytics/track/) and profile updates (/analytics/engage/), each a
// form body "data=" with URL-encoded JSON (the trailing slash is optional),
// and session recordings (/analytics/record/): a batch of recorder events as
// JSON, gzip-compressed when the query says format=gzip, with the batch's
// details in the query.

import { gunzipSync } from 'node:zlib';

function decodeForm(text) {
  const params = new URLSearchParams(text);
  const data = params.get('data');
  if (data === null) return null;
  try {
    return JSON.parse(data);
  } catch {
    return null;
  }
}

// The library's event and profile requests carry credentials, so the answer
// names the calling origin instead of "*", as the service does.
function credentialed(headers) {
  return headers.origin ? { 'Access-Control-Allow-Origin': headers.origin, 'Access-Control-Allow-Credentials': 'true', Vary: 'Origin' } : {};
}

function decodeRecording(buffer, format) {
  try {
    const text = (format === 'gzip' ? gunzipSync(buffer) : buffer).toString('utf8');
    const events = JSON.parse(text);
    return Array.isArray(events) ? events : null;
  } catch {
    return null;
  }
}

export function analyticsRoutes() {
  const sink = (kind) => ({
    method: 'POST',
    path: new RegExp(`^/analytics/${kind}/?$`),
    handle({ rawBody, headers, state, entry }) {
      const data = decodeForm(rawBody);
      if (data === null) return { status: 400, text: '0', headers: credentialed(headers) };
      entry.body = data;
      const records = Array.isArray(data) ? data : [data];
      for (const record of records) state.analytics.push({ kind, record });
      return { status: 200, text: '1', headers: credentialed(headers) };
    },
  });
  const record = {
    method: 'POST',
    path: /^\/analytics\/record\/?$/,
    handle({ query, rawBuffer, state, entry }) {
      const events = decodeRecording(rawBuffer, query.get('format'));
      if (events === null) return { status: 400, json: { error: 'unreadable recording batch' } };
      const batch = { params: Object.fromEntries(query), events };
      entry.body = batch;
      state.analytics.push({ kind: 'record', record: batch });
      return { status: 200, json: { status: 1 } };
    },
  };
  return [sink('track'), sink('engage'), record];
}
