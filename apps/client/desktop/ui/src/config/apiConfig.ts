import { settings } from './settings';

export class UrlValidationError extends Error {
  constructor(url: string) {
    super(`Invalid URL: "${url}". URL must be a valid HTTP or HTTPS URL.`);
    this.name = 'UrlValidationError';
  }
}

export class InsecureUrlError extends Error {
  constructor(url: string) {
    super(`FATAL: HTTP URLs are not allowed in production. Received: ${url}. Use HTTPS instead.`);
    this.name = 'InsecureUrlError';
  }
}

/** Where the service API runs when no endpoint is configured (development only). */
export const LOCAL_DEVELOPMENT_URL = 'http://localhost:8080';

export interface ApiConfigValues {
  baseUrl: string;
  isProduction: boolean;
}

/**
 * A service address as the interface uses it: an HTTP or HTTPS URL, HTTPS
 * only in a production build, without a trailing slash (paths are appended
 * as "/v1/..."). An empty address means the local development service.
 */
export function checkedServiceUrl(url: string, isProduction: boolean): string {
  const chosen = url.trim() === '' ? LOCAL_DEVELOPMENT_URL : url.trim();
  let parsed: URL;
  try {
    parsed = new URL(chosen);
  } catch {
    throw new UrlValidationError(chosen);
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') throw new UrlValidationError(chosen);
  if (isProduction && parsed.protocol === 'http:') throw new InsecureUrlError(chosen);
  return chosen.replace(/\/+$/, '');
}

export class ApiConfig {
  readonly #values: ApiConfigValues;

  constructor(baseUrl: string, isProduction = true) {
    this.#values = { baseUrl: checkedServiceUrl(baseUrl, isProduction), isProduction };
  }

  getConfig(): ApiConfigValues {
    return { ...this.#values };
  }

  get baseUrl(): string {
    return this.#values.baseUrl;
  }
}

let shared: ApiConfig | undefined;

/** The shared configuration, created on first use from the build settings. */
export function getApiConfig(): ApiConfig {
  shared ??= new ApiConfig(settings.apiUrl, settings.apiIsProduction);
  return shared;
}
