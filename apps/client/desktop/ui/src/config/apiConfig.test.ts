import { describe, expect, it, vi } from 'vitest';
import { ApiConfig, InsecureUrlError, UrlValidationError, checkedServiceUrl } from './apiConfig';
import { initAnalytics, setAnalyticsClient } from '../services/analytics/telemetry';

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
    [
      'http://api.example.com',
      true,
      InsecureUrlError,
      'FATAL: HTTP URLs are not allowed in production. Received: http://api.example.com. Use HTTPS instead.',
    ],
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
  it.each([
    ['http://analytics.example.com', true, null],
    ['javascript:alert(1)', true, null],
    ['https://analytics.example.com/', true, 'https://analytics.example.com'],
    ['http://localhost:8080/analytics', false, 'http://localhost:8080/analytics'],
  ])('analytics at %j (production %s) sends to %s', (url, production, endpoint) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    // The client announces itself with a page view; nothing leaves this test.
    vi.stubGlobal('fetch', vi.fn(async () => new Response('1')));
    const client = initAnalytics(url, production);
    vi.unstubAllGlobals();
    expect(client?.endpoint ?? null).toBe(endpoint);
    setAnalyticsClient(null);
  });

  it('the hosted sign-in service obeys the same rule', () => {
    expect(() => checkedServiceUrl('http://auth.example.com', true)).toThrow(InsecureUrlError);
    expect(checkedServiceUrl('http://localhost:8080/', false)).toBe('http://localhost:8080');
  });
});
