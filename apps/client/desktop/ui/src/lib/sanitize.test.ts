import { describe, expect, it } from 'vitest';
import { sanitizeHtml } from './sanitize';

function parse(html: string) {
  const host = document.createElement('div');
  host.innerHTML = sanitizeHtml(html);
  return host;
}

describe('answer HTML', () => {
  it('drops scripts, handlers, frames, forms and styles', () => {
    const host = parse(
      '<p onclick="steal()">hi<script>steal()</script><img src=x onerror="steal()"><iframe src="https://x.test"></iframe><form action="https://x.test"><button formaction="https://x.test">go</button></form><style>body{display:none}</style><span style="position:fixed">s</span></p>',
    );
    const html = host.innerHTML;
    expect(html).not.toMatch(/script|onerror|onclick|iframe|<form|formaction|<style|style=/i);
    expect(host.textContent).toContain('hi');
  });

  it.each([
    ['javascript:alert(1)', null],
    ['JaVaScRiPt:alert(1)', null],
    ['data:text/html,<b>x</b>', null],
    ['file:///etc/passwd', null],
    ['kestrin://reset-password#access_token=x', null],
    ['/settings', null],
    ['https://example.com/a?b=c', 'https://example.com/a?b=c'],
    ['http://example.com', 'http://example.com'],
    ['mailto:ada@example.com', 'mailto:ada@example.com'],
  ])('a link to %s keeps href %j', (href, kept) => {
    const link = parse(`<a href="${href}" target="_self">link</a>`).querySelector('a')!;
    expect(link.getAttribute('href')).toBe(kept);
    if (kept !== null) {
      expect(link.getAttribute('target')).toBe('_blank');
      expect(link.getAttribute('rel')).toBe('noopener noreferrer');
    }
  });
});
