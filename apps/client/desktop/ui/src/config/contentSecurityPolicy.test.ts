import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { buildPolicy, inlineScripts, policyOrigin, withPolicy } from '../../csp';

const directive = (policy: string, name: string) => policy.split('; ').find((part) => part.startsWith(`${name} `));

describe('content security policy', () => {
  it.each([
    ['https://api.example.com/v1/', 'https://api.example.com'],
    ['http://localhost:8080', 'http://localhost:8080'],
    ['', 'http://localhost:8080'],
    ['javascript:alert(1)', null],
    ['not an address', null],
  ])('the origin of %j is %j', (address, origin) => {
    expect(policyOrigin(address)).toBe(origin);
  });

  it('lets the page reach only itself and the configured services, pictures only from itself or inline data', () => {
    const policy = buildPolicy({ apiUrl: 'https://api.example.com/base', hostedAuthUrl: 'https://api.example.com', analyticsUrl: 'https://events.example.com' }, []);
    expect(directive(policy, 'connect-src')).toBe("connect-src 'self' https://api.example.com https://events.example.com");
    expect(directive(policy, 'img-src')).toBe("img-src 'self' data:");
    expect(directive(policy, 'script-src')).toBe("script-src 'self'");
    expect(directive(policy, 'object-src')).toBe("object-src 'none'");
    expect(directive(policy, 'frame-src')).toBe('frame-src data:');
    expect(directive(policy, 'default-src')).toBe("default-src 'self'");
    // Only the browser tests' loopback wildcard is taken as a further source.
    expect(
      directive(
        buildPolicy({ apiUrl: 'https://a.example', hostedAuthUrl: 'https://a.example', analyticsUrl: 'https://a.example', testConnect: 'http://127.0.0.1:*' }, []),
        'connect-src',
      ),
    ).toBe("connect-src 'self' https://a.example http://127.0.0.1:*");
    expect(
      directive(buildPolicy({ apiUrl: 'https://a.example', hostedAuthUrl: 'https://a.example', analyticsUrl: 'https://a.example', testConnect: '*' }, []), 'connect-src'),
    ).toBe("connect-src 'self' https://a.example");
    // A bad setting adds nothing rather than opening the policy up.
    expect(directive(buildPolicy({ apiUrl: 'data:text/html,x' }, []), 'connect-src')).toBe("connect-src 'self' https://auth.kestrin.example https://analytics.kestrin.example");
  });

  it('allows the main page’s inline pre-paint script by its hash and nothing else inline', () => {
    const page = readFileSync(resolve(import.meta.dirname, '../../index.html'), 'utf8');
    const scripts = inlineScripts(page);
    expect(scripts).toHaveLength(1);
    expect(scripts[0]).toContain("localStorage.getItem('canvas:preferences')");
    const built = withPolicy(page, {});
    const meta = /<head>\s*<meta http-equiv="Content-Security-Policy" content="([^"]+)"/.exec(built);
    expect(meta).not.toBeNull();
    const hash = createHash('sha256').update(scripts[0]).digest('base64');
    expect(directive(meta![1], 'script-src')).toBe(`script-src 'self' 'sha256-${hash}'`);
    // The widget page has no inline script at all.
    const widget = withPolicy(readFileSync(resolve(import.meta.dirname, '../../widget.html'), 'utf8'), {});
    expect(widget).toContain(`content="default-src 'self'; script-src 'self'; `);
  });
});
