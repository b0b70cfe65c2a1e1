import { describe, expect, it } from 'vitest';
import { decodeBase64Url, readTokenClaims } from './jwt';

function token(payloadPart: string) {
  return `eyJhbGciOiJIUzI1NiJ9.${payloadPart}.sig`;
}

describe('token claims', () => {
  // {"sub":"ü?>~"} holds bytes whose base64 form needs "-" and "_" in base64url.
  const claims = { sub: 'ü?>~', email: 'a@b.c' };
  const encoded = Buffer.from(JSON.stringify(claims)).toString('base64url');

  it('reads base64url with "-" and "_", with or without padding', () => {
    expect(encoded).toMatch(/[-_]/);
    expect(readTokenClaims(token(encoded))).toEqual(claims);
    const padded = encoded + '='.repeat((4 - (encoded.length % 4)) % 4);
    expect(readTokenClaims(token(padded))).toEqual(claims);
  });

  it.each([
    ['no second part', 'abc'],
    ['standard base64 characters', token(Buffer.from(JSON.stringify(claims)).toString('base64').replace(/=+$/, '') + '+/')],
    ['not JSON', token(Buffer.from('not json').toString('base64url'))],
    ['a JSON array', token(Buffer.from('[1,2]').toString('base64url'))],
    ['invalid UTF-8', token(Buffer.from([0xff, 0xfe]).toString('base64url'))],
    ['impossible length', token('abcde')],
  ])('%s has no readable claims', (_name, value) => {
    expect(readTokenClaims(value)).toBeNull();
  });

  it('decodes multi-byte text', () => {
    expect(decodeBase64Url(Buffer.from('日本語').toString('base64url'))).toBe('日本語');
  });
});
