// The usage-analytics sink: events (/analytics/track) and profile updates
// (/analytics/engage), each a form body "data=" with URL-encoded JSON.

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

export function analyticsRoutes() {
  const sink = (kind) => ({
    method: 'POST',
    path: `/analytics/${kind}`,
    handle({ rawBody, state, entry }) {
      const data = decodeForm(rawBody);
      if (data === null) return { status: 400, text: '0' };
      entry.body = data;
      const records = Array.isArray(data) ? data : [data];
      for (const record of records) state.analytics.push({ kind, record });
      return { status: 200, text: '1' };
    },
  });
  return [sink('track'), sink('engage')];
}
