import { describe, expect, it } from 'vitest';
import { cleanPanelStyle, panelReadsAsMarkdown, sanitizeHtml, sanitizePanelHtml } from './sanitize';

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

describe('answer HTML: nothing fetched, no link but a plain one', () => {
  it.each([
    ['an SVG link to another host', '<svg><a href="//evil.test/x"><text>t</text></a></svg>', /evil/],
    ['an SVG xlink reference', '<svg><a xlink:href="https://evil.test"><text>t</text></a></svg>', /evil/],
    ['an image map area', '<map name="m"><area href="https://evil.test" shape="rect" coords="0,0,9,9"></map>', /evil|<area/],
    ['a remote picture', '<img src="https://evil.test/pixel.png">', /evil/],
    ['a picture set', '<img srcset="https://evil.test/a.png 2x">', /evil/],
    ['an SVG image', '<svg><image href="https://evil.test/a.png"></image></svg>', /evil|<image/],
    ['an autoplaying video', '<video autoplay src="https://evil.test/v.mp4"></video>', /evil|<video|autoplay/],
  ])('%s is cleaned', (_name, html, forbidden) => {
    expect(parse(html).innerHTML).not.toMatch(forbidden);
  });

  it('keeps a picture carried inside the answer', () => {
    const img = parse('<img alt="dot" src="data:image/png;base64,iVBORw0KGgo=">').querySelector('img')!;
    expect(img.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
  });
});

describe('custom panel HTML', () => {
  function panel(html: string) {
    const host = document.createElement('div');
    host.innerHTML = sanitizePanelHtml(html);
    return host;
  }

  it('drops other elements with their content and keeps the text of allowed ones', () => {
    expect(sanitizePanelHtml('<div><script>steal()</script><b>bold</b></div>')).toBe('<div></div>');
    const host = panel('<div class="c" onclick="x()"><p>one<em>two</em></p><table><tr><td>cell</td></tr></table><!-- c --></div>');
    expect(host.innerHTML).toBe('<div class="c"><p>one<em>two</em></p></div>');
  });

  it('keeps a diagram with gradients, internal references and its attributes', () => {
    const svg =
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10" width="100%"><defs><linearGradient id="g" gradientUnits="userSpaceOnUse"><stop offset="0" stop-color="#fff"/></linearGradient></defs>' +
      '<rect id="r" x="1" y="1" width="8" height="8" rx="1" fill="url(#g)" data-x="1"/><use href="#r" xlink:href="#r"/><text x="5" y="5" text-anchor="middle">Hi</text></svg>';
    const host = panel(svg);
    const rect = host.querySelector('rect')!;
    expect(rect.getAttribute('fill')).toBe('url(#g)');
    expect(rect.hasAttribute('data-x')).toBe(false);
    expect(host.querySelector('svg')!.getAttribute('viewBox')).toBe('0 0 10 10');
    expect(host.querySelector('linearGradient')!.getAttribute('gradientUnits')).toBe('userSpaceOnUse');
    expect(host.querySelector('use')!.getAttribute('href')).toBe('#r');
    expect(host.querySelector('use')!.getAttribute('xlink:href')).toBe('#r');
    expect(host.textContent).toBe('Hi');
  });

  it.each([
    ['href', '<svg><use href="https://evil.test/s.svg#a"/></svg>'],
    ['href', '<svg><use href="//evil.test/s.svg#a"/></svg>'],
    ['xlink:href', '<svg><use xlink:href="javascript:alert(1)"/></svg>'],
    ['href', '<svg><use href="data:image/svg+xml,<svg/>"/></svg>'],
    ['fill', '<svg><rect fill="url(https://evil.test/#g)"/></svg>'],
  ])('a reference out of the panel (%s) is dropped: %s', (attribute, html) => {
    const element = panel(html).querySelector('use, rect')!;
    expect(element.hasAttribute(attribute)).toBe(false);
  });

  it.each([
    ['color: red; background: url(https://evil.test/p.png)', 'color: red'],
    ['background:URL (x.png);width:1px', 'width:1px'],
    ['width: expression(alert(1)); color: blue', 'color: blue'],
    ['background: u\\72l(https://evil.test)', ''],
    ['color: red /* ; background: url(x) */', 'color: red'],
    ['behavior: url(x.htc)', ''],
    ['fill: #fff; stroke: black', 'fill: #fff; stroke: black'],
  ])('style %j keeps %j', (style, kept) => {
    expect(cleanPanelStyle(style)).toBe(kept);
  });

  it('a style with nothing left is removed', () => {
    expect(panel('<div style="background:url(https://evil.test/x)">x</div>').innerHTML).toBe('<div>x</div>');
  });

  it.each([
    ['| a | b |\n|---|---|\n| 1 | 2 |', true],
    ['<div>| a | b |\n|---|---|</div>', false],
    ['# Title\ntext', true],
    ['- one\n- two', true],
    ['**bold** lead', true],
    ['> quoted', true],
    ['1. first', true],
    ['plain words only', false],
    ['<b>x</b>\n# Title', false],
    ['<SVG viewBox="0 0 1 1"></SVG>', false],
  ])('%j reads as Markdown: %s', (text, markdown) => {
    expect(panelReadsAsMarkdown(text.replace(/\\n/g, '\n'))).toBe(markdown);
  });
});
