// /auth/v1/*: the hosted authentication service. An authorisation endpoint
// that signs the configured user in at once and redirects back with a code
// (and the caller's state), the PKCE token exchange checking the S256
// challenge, refresh, the user record and its password, and sign-out.
//
// Config: `oauthEmail` (whom the provider signs in; the default user when
// unset), `hostedAuthKey` (when set, the apikey header must equal it).
import { createHash, randomBytes } from 'node:crypto';

function base64url(buffer) {
  return Buffer.from(buffer).toString('base64url');
}

function oauthError(status, code, description) {
  return { status, json: { error: code, error_description: description } };
}

function session(state, user) {
  const lifetime = state.config.tokenLifetimeSeconds;
  const refresh = state.tokens.refreshToken();
  state.refreshTokens.set(refresh, user.id);
  return {
    access_token: state.tokens.accessToken(user, lifetime),
    token_type: 'bearer',
    expires_in: lifetime,
    expires_at: Math.floor(Date.now() / 1000) + lifetime,
    refresh_token: refresh,
    user: publicUser(user),
  };
}

function publicUser(user) {
  return { id: user.id, email: user.email, user_metadata: user.fullName ? { full_name: user.fullName } : {} };
}

function userById(state, id) {
  return [...state.users.values()].find((candidate) => candidate.id === id);
}

function bearerUser(state, headers) {
  const match = /^Bearer (\S+)$/.exec(headers.authorization ?? '');
  const claims = match ? state.tokens.verify(match[1]) : null;
  return claims ? userById(state, claims.sub) : undefined;
}

function keyRefused(state, headers) {
  const expected = state.config.hostedAuthKey;
  if (expected === undefined || expected === null) return typeof headers.apikey !== 'string';
  return headers.apikey !== expected;
}

/** Where the authorisation may send the browser back: loopback HTTP or the program's link scheme. */
function allowedRedirect(target) {
  try {
    const url = new URL(target);
    if (url.protocol === 'kestrin:') return true;
    return url.protocol === 'http:' && ['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname);
  } catch {
    return false;
  }
}

export function hostedAuthRoutes() {
  return [
    {
      method: 'GET',
      path: '/auth/v1/authorize',
      handle({ query, state }) {
        const redirectTo = query.get('redirect_to') ?? '';
        const challenge = query.get('code_challenge') ?? '';
        if (!allowedRedirect(redirectTo)) return oauthError(400, 'invalid_request', 'redirect_to is not allowed');
        if (query.get('code_challenge_method')?.toLowerCase() !== 's256' || !/^[A-Za-z0-9_-]{43}$/.test(challenge)) {
          return oauthError(400, 'invalid_request', 'an S256 code challenge is required');
        }
        const email = (state.config.oauthEmail ?? [...state.users.keys()][0] ?? '').toLowerCase();
        const user = state.users.get(email);
        if (!user) return oauthError(400, 'invalid_request', 'no user to sign in');
        const code = base64url(randomBytes(18));
        state.authCodes ??= new Map();
        state.authCodes.set(code, { challenge, userId: user.id, provider: query.get('provider') ?? '' });
        const target = new URL(redirectTo);
        target.searchParams.set('code', code);
        const callerState = query.get('state');
        if (callerState !== null) target.searchParams.set('state', callerState);
        return { status: 302, text: '', headers: { Location: target.toString() } };
      },
    },
    {
      method: 'POST',
      path: '/auth/v1/token',
      handle({ query, body, headers, state }) {
        if (keyRefused(state, headers)) return { status: 401, json: { msg: 'Invalid API key' } };
        const grant = query.get('grant_type');
        if (grant === 'pkce') {
          const entry = state.authCodes?.get(body?.auth_code);
          if (!entry) return oauthError(400, 'invalid_grant', 'unknown or used authorisation code');
          state.authCodes.delete(body.auth_code); // a code is redeemed once
          const verifier = typeof body?.code_verifier === 'string' ? body.code_verifier : '';
          if (base64url(createHash('sha256').update(verifier).digest()) !== entry.challenge) {
            return oauthError(400, 'invalid_grant', 'code verifier does not match the challenge');
          }
          const user = userById(state, entry.userId);
          if (!user) return oauthError(400, 'invalid_grant', 'the user is gone');
          return { json: session(state, user) };
        }
        if (grant === 'refresh_token') {
          const userId = state.refreshTokens.get(body?.refresh_token);
          const user = userId && userById(state, userId);
          if (!user) return oauthError(400, 'invalid_grant', 'Invalid Refresh Token');
          state.refreshTokens.delete(body.refresh_token);
          return { json: session(state, user) };
        }
        return oauthError(400, 'unsupported_grant_type', `grant_type ${grant} is not supported`);
      },
    },
    {
      method: 'GET',
      path: '/auth/v1/user',
      handle({ headers, state }) {
        const user = bearerUser(state, headers);
        if (!user) return { status: 401, json: { msg: 'invalid JWT' } };
        return { json: publicUser(user) };
      },
    },
    {
      method: 'PUT',
      path: '/auth/v1/user',
      handle({ headers, body, state }) {
        const user = bearerUser(state, headers);
        if (!user) return { status: 401, json: { msg: 'invalid JWT' } };
        if (body?.password !== undefined) {
          if (typeof body.password !== 'string' || body.password.length < 6) {
            return { status: 422, json: { msg: 'Password should be at least 6 characters.' } };
          }
          user.password = body.password;
        }
        return { json: publicUser(user) };
      },
    },
    {
      method: 'POST',
      path: '/auth/v1/logout',
      handle({ headers, state }) {
        const user = bearerUser(state, headers);
        if (!user) return { status: 401, json: { msg: 'invalid JWT' } };
        for (const [token, owner] of state.refreshTokens) if (owner === user.id) state.refreshTokens.delete(token);
        return { status: 204, text: '' };
      },
    },
  ];
}
