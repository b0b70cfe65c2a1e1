// Signed access tokens (HS256 JSON Web Tokens) and opaque refresh tokens.
import { createHmac, randomBytes, randomUUID } from 'node:crypto';

function base64url(data) {
  return Buffer.from(data).toString('base64url');
}

export function createTokenIssuer(secret = randomBytes(32)) {
  function sign(claims) {
    const header = base64url(JSON.stringify({ alg: 'HS256', typ: 'JWT' }));
    const payload = base64url(JSON.stringify(claims));
    const signature = createHmac('sha256', secret).update(`${header}.${payload}`).digest('base64url');
    return `${header}.${payload}.${signature}`;
  }

  function verify(token, nowSeconds = Math.floor(Date.now() / 1000)) {
    if (typeof token !== 'string') return null;
    const parts = token.split('.');
    if (parts.length !== 3) return null;
    const expected = createHmac('sha256', secret).update(`${parts[0]}.${parts[1]}`).digest('base64url');
    if (expected !== parts[2]) return null;
    try {
      const claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
      if (typeof claims.exp === 'number' && claims.exp <= nowSeconds) return null;
      return claims;
    } catch {
      return null;
    }
  }

  return {
    sign,
    verify,
    accessToken(user, lifetimeSeconds) {
      const now = Math.floor(Date.now() / 1000);
      return sign({
        sub: user.id,
        email: user.email,
        user_metadata: user.fullName ? { full_name: user.fullName } : {},
        iat: now,
        exp: now + lifetimeSeconds,
        jti: randomUUID(),
      });
    },
    refreshToken() {
      return randomBytes(24).toString('base64url');
    },
  };
}
