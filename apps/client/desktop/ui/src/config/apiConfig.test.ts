import { describe, expect, it } from 'vitest';
import { ApiConfig, InsecureUrlError, UrlValidationError, checkedServiceUrl } from './apiConfig';

describe('service API configuration', () => {
  it.each([
    ['https://api.example.com', true, 'https://api.example.com'],
    ['https://api.example.com/', true, 'https://api.example.com'],
    ['http://localhost:8080', false, 'http://localhost:8080'],
    ['', false, 'http://localhost:8080'],
  ])('%j (production %s) gives %s', (url, production, baseUrl) => {
    expect(new ApiConfig(url, production).getConfig()).toEqual({ baseUrl, isProduction: production });
  });

  it.each([
    ['not a url', true, UrlValidationError, 'Invalid URL: "not a url". URL must be a valid HTTP or HTTPS URL.'],
    ['ftp://files.example.com', false, UrlValidationError, 'Invalid URL: "ftp://files.example.com". URL must be a valid HTTP or HTTPS URL.'],
    ['http://api.example.com', true, InsecureUrlError, 'FATAL: HTTP URLs are not allowed in production. Received: http://api.example.com. Use HTTPS instead.'],
    ['', true, InsecureUrlError, 'FATAL: HTTP URLs are not allowed in production. Received: http://localhost:8080. Use HTTPS instead.'],
  ])('%j (production %s) is refused', (url, production, kind, message) => {
    expect(() => new ApiConfig(url, production)).toThrow(kind);
    expect(() => new ApiConfig(url, production)).toThrow(message);
  });

  it('getConfig hands out a copy', () => {
    const config = new ApiConfig('https://api.example.com');
    const copy = config.getConfig();
    copy.baseUrl = 'https://elsewhere.example.com';
    expect(config.baseUrl).toBe('https://api.example.com');
  });
});

describe('the other service addresses', () => {
  it('the hosted sign-in service obeys the same rule', () => {
    expect(() => checkedServiceUrl('http://auth.example.com', true)).toThrow(InsecureUrlError);
    expect(checkedServiceUrl('http://localhost:8080/', false)).toBe('http://localhost:8080');
  });
});
