// /v1/auth/*: e-mail sign-in, sign-up, code verification, password recovery
// and token refresh.
import { randomUUID } from 'node:crypto';

function tokenAnswer(state, user) {
  const session = {
    access_token: state.tokens.accessToken(user, state.config.tokenLifetimeSeconds),
    refresh_token: state.tokens.refreshToken(),
    token_type: 'bearer',
    user: { id: user.id, email: user.email },
  };
  if (state.config.expiresIn !== null) session.expires_in = state.config.expiresIn;
  state.refreshTokens.set(session.refresh_token, user.id);
  if (state.config.omitRefreshToken) delete session.refresh_token;
  return state.config.authShape === 'wrapped' ? { ok: true, data: { session } } : session;
}

function errorBody(message) {
  return { error: { message } };
}

export function authRoutes() {
  return [
    {
      method: 'POST',
      path: '/v1/auth/signin',
      handle({ body, state }) {
        const user = state.users.get(String(body?.email ?? '').toLowerCase());
        if (!user || user.password !== body?.password) return { status: 401, json: errorBody('Invalid login credentials') };
        if (!user.confirmed) return { status: 403, json: errorBody('Email not confirmed') };
        return { status: 200, json: tokenAnswer(state, user) };
      },
    },
    {
      method: 'POST',
      path: '/v1/auth/signup',
      handle({ body, state }) {
        const email = String(body?.email ?? '').toLowerCase();
        if (!email.includes('@') || typeof body?.password !== 'string' || body.password.length < 6) {
          return { status: 400, json: errorBody('Email and a password of at least 6 characters are required') };
        }
        const existing = state.users.get(email);
        // Signing up again before confirming sends a new code.
        if (existing && !existing.confirmed && existing.password === body.password) {
          return { status: 200, json: { confirmationRequired: true, user: { id: existing.id, email } } };
        }
        if (existing) return { status: 400, json: errorBody('User already registered') };
        const user = { id: randomUUID(), email, password: body.password, fullName: body.full_name ?? '', confirmed: false };
        state.users.set(email, user);
        return { status: 200, json: { confirmationRequired: true, user: { id: user.id, email } } };
      },
    },
    {
      method: 'POST',
      path: '/v1/auth/verify-otp',
      handle({ body, state }) {
        const user = state.users.get(String(body?.email ?? '').toLowerCase());
        if (!user || body?.token !== state.config.otpCode) return { status: 400, json: errorBody('Invalid or expired code') };
        user.confirmed = true;
        return { status: 200, json: tokenAnswer(state, user) };
      },
    },
    {
      method: 'POST',
      path: '/v1/auth/forgot-password',
      handle({ body, state }) {
        if (typeof body?.email !== 'string' || body.email === '') return { status: 400, json: errorBody('Email is required') };
        // The reset link goes back to the address the caller gave, with
        // everything it carried (a nonce, say) and a recovery session in
        // its fragment.
        const user = state.users.get(body.email.toLowerCase());
        if (user && typeof body.redirectTo === 'string' && body.redirectTo !== '') {
          const lifetime = state.config.tokenLifetimeSeconds;
          const refresh = state.tokens.refreshToken();
          state.refreshTokens.set(refresh, user.id);
          const fragment = new URLSearchParams({
            access_token: state.tokens.accessToken(user, lifetime),
            expires_in: String(lifetime),
            refresh_token: refresh,
            token_type: 'bearer',
            type: 'recovery',
          });
          state.mail.push({ to: user.email, kind: 'recovery', link: `${body.redirectTo}#${fragment}` });
        }
        return { status: 200, json: { ok: true, message: 'If the address is registered, a reset link is on its way' } };
      },
    },
    {
      method: 'POST',
      path: '/v1/auth/refresh',
      handle({ body, state }) {
        const userId = state.refreshTokens.get(body?.refresh_token);
        const user = userId && [...state.users.values()].find((candidate) => candidate.id === userId);
        if (!user) return { status: 401, json: errorBody('Invalid refresh token') };
        state.refreshTokens.delete(body.refresh_token); // refresh tokens are single-use
        return { status: 200, json: tokenAnswer(state, user) };
      },
    },
  ];
}
