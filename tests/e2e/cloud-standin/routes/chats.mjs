// /v1/chats and /v1/chats/{id}/messages: the signed-in user's cloud
// conversations. A valid bearer token is required.

function bearerUser(headers, state) {
  const header = headers.authorization ?? '';
  const match = /^Bearer (.+)$/.exec(header);
  const claims = match ? state.tokens.verify(match[1]) : null;
  return claims ? claims.sub : null;
}

function page(list, query, defaultLimit) {
  const limit = Math.max(0, Number.parseInt(query.get('limit') ?? '', 10) || defaultLimit);
  const offset = Math.max(0, Number.parseInt(query.get('offset') ?? '', 10) || 0);
  return list.slice(offset, offset + limit);
}

const UNAUTHORISED = { status: 401, json: { error: { message: 'Missing or invalid bearer token' } } };

export function chatRoutes() {
  return [
    {
      method: 'GET',
      path: '/v1/chats',
      handle({ headers, query, state }) {
        const userId = bearerUser(headers, state);
        if (!userId) return UNAUTHORISED;
        const chats = (state.chats.get(userId) ?? []).map(({ id, title, createdAt }) => ({
          id,
          title,
          created_at: createdAt,
          updated_at: createdAt,
        }));
        return { status: 200, json: { data: { chats: page(chats, query, 100) } } };
      },
    },
    {
      method: 'GET',
      path: /^\/v1\/chats\/([^/]+)\/messages$/,
      handle({ headers, query, params, state }) {
        const userId = bearerUser(headers, state);
        if (!userId) return UNAUTHORISED;
        const chat = (state.chats.get(userId) ?? []).find((candidate) => candidate.id === decodeURIComponent(params[0]));
        if (!chat) return { status: 404, json: { error: { message: 'Chat not found' } } };
        return { status: 200, json: { data: { messages: page(chat.messages, query, 200) } } };
      },
    },
  ];
}
