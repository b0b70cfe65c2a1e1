// The content security policy of both pages, written into each page's head
// when the interface is built. Scripts come only from the application itself
// (the inline pre-paint script by its hash), pictures from the application
// or inline data, and the page talks only to the application and to the
// service addresses the build was configured with.

import { createHash } from 'node:crypto';
import type { Plugin } from 'vite';

/** The addresses the pages fetch from, as the build's settings give them. */
export interface ServiceAddresses {
  apiUrl?: string;
  hostedAuthUrl?: string;
  analyticsUrl?: string;
  /**
   * Further sources the page may connect to. Only the browser tests set one:
   * their stand-in of the program runs inside the page and reaches the cloud
   * stand-in on the loopback, as the program itself would from outside it.
   */
  testConnect?: string;
}

const DEFAULTS: Required<Omit<ServiceAddresses, 'testConnect'>> = {
  apiUrl: 'https://api.kestrin.example',
  hostedAuthUrl: 'https://auth.kestrin.example',
  analyticsUrl: 'https://analytics.kestrin.example',
};
// An empty service address means the local development service.
const LOCAL_DEVELOPMENT_URL = 'http://localhost:8080';

/** The origin of an address for the policy; null for anything but HTTP(S). */
export function policyOrigin(address: string): string | null {
  const chosen = address.trim() === '' ? LOCAL_DEVELOPMENT_URL : address.trim();
  let url: URL;
  try {
    url = new URL(chosen);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  return url.origin;
}

/** The inline scripts of a page (those without a src), in order. */
export function inlineScripts(html: string): string[] {
  const found: string[] = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)) {
    if (/\bsrc\s*=/i.test(match[1])) continue;
    found.push(match[2]);
  }
  return found;
}

export function scriptHash(source: string): string {
  return `'sha256-${createHash('sha256').update(source, 'utf8').digest('base64')}'`;
}

export function buildPolicy(addresses: ServiceAddresses, scripts: string[]): string {
  const given = Object.fromEntries(Object.entries(addresses).filter(([, value]) => value !== undefined));
  const chosen = { ...DEFAULTS, ...given };
  const origins = [...new Set([chosen.apiUrl, chosen.hostedAuthUrl, chosen.analyticsUrl].map(policyOrigin).filter((origin): origin is string => origin !== null))];
  if (addresses.testConnect && /^http:\/\/127\.0\.0\.1:\*$/.test(addresses.testConnect)) origins.push(addresses.testConnect);
  const directives: [string, string[]][] = [
    ['default-src', ["'self'"]],
    ['script-src', ["'self'", ...scripts.map(scriptHash)]],
    // Components and typeset math set element styles; no style sheet comes from elsewhere.
    ['style-src', ["'self'", "'unsafe-inline'"]],
    ['img-src', ["'self'", 'data:']],
    // The text, code and math fonts are bundled with the application.
    ['font-src', ["'self'", 'data:']],
    ['connect-src', ["'self'", ...origins]],
    ['object-src', ["'none'"]],
    // An attached PDF is shown from its own bytes, in a frame of no origin.
    ['frame-src', ['data:']],
    ['base-uri', ["'none'"]],
    ['form-action', ["'self'"]],
  ];
  return directives.map(([name, values]) => `${name} ${values.join(' ')}`).join('; ');
}

/** The head of a page with its policy as the first element. */
export function withPolicy(html: string, addresses: ServiceAddresses): string {
  const policy = buildPolicy(addresses, inlineScripts(html));
  const meta = `<meta http-equiv="Content-Security-Policy" content="${policy.replace(/"/g, '&quot;')}" />`;
  return html.replace(/<head>/i, `<head>\n    ${meta}`);
}

/** Writes the policy into every built page; the development server stays without one. */
export function contentSecurityPolicy(addresses: () => ServiceAddresses): Plugin {
  return {
    name: 'kestrin-content-security-policy',
    apply: 'build',
    transformIndexHtml: { order: 'post', handler: (html) => withPolicy(html, addresses()) },
  };
}
