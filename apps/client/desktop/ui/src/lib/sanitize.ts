// Answer text and any HTML that comes from the cloud service or from stored
// answers is untrusted. It is cleaned with DOMPurify before it reaches the
// page, and its links can only ever lead out of the application: web and mail
// addresses only, opened in a new browsing context (inside the desktop shell
// the external-link handler sends them to the system browser).

import DOMPurify from 'dompurify';

const ALLOWED_LINK = /^(?:https?:|mailto:)/i;

let purifier: ReturnType<typeof DOMPurify> | undefined;

function getPurifier(): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const instance = DOMPurify(window);
  instance.addHook('afterSanitizeAttributes', (node) => {
    if (node.nodeName === 'A') {
      const href = node.getAttribute('href');
      if (href === null || !ALLOWED_LINK.test(href.trim())) {
        node.removeAttribute('href');
      } else {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    }
    // Forms and frames could post or navigate inside the window.
    if (node.hasAttribute('formaction')) node.removeAttribute('formaction');
    // SVG links and references are never followed: only plain <a href> leads out.
    if (node.hasAttribute('xlink:href')) node.removeAttribute('xlink:href');
    if (node.nodeName !== 'A' && node.hasAttribute('href')) node.removeAttribute('href');
    // Pictures come from the answer itself, never from a remote address.
    if (node.nodeName === 'IMG') {
      const src = node.getAttribute('src') ?? '';
      if (!/^data:image\/(?:png|jpeg|gif|webp);base64,/i.test(src.trim())) node.removeAttribute('src');
      node.removeAttribute('srcset');
    }
  });
  purifier = instance;
  return instance;
}

/** Cleans untrusted HTML for rendering. */
export function sanitizeHtml(html: string): string {
  return getPurifier().sanitize(html, {
    FORBID_TAGS: [
      'style',
      'form',
      'iframe',
      'frame',
      'frameset',
      'object',
      'embed',
      'base',
      'meta',
      'link',
      'area',
      'map',
      'image',
      'feimage',
      'video',
      'audio',
      'source',
      'track',
      'picture',
    ],
    FORBID_ATTR: ['style', 'srcdoc', 'srcset', 'poster', 'background', 'autoplay', 'ping'],
  }) as string;
}

/** True when a link from an answer may be opened (outside the application). */
export function isExternalLink(href: string): boolean {
  return /^https?:\/\//i.test(href.trim());
}

// ---------------------------------------------------------------------------
// Diagrams and small layouts in an answer's custom panel. Rebuilt from an
// allow-list: any other element goes with everything inside it, any other
// attribute goes. Nothing may fetch or lead anywhere: references stay inside
// the panel ("#id"), styles carry no url(), no script-like values.

const PANEL_ELEMENTS = new Set(
  [
    'svg',
    'g',
    'path',
    'circle',
    'rect',
    'line',
    'polyline',
    'polygon',
    'text',
    'tspan',
    'defs',
    'use',
    'symbol',
    'clipPath',
    'mask',
    'linearGradient',
    'radialGradient',
    'stop',
    'pattern',
    'div',
    'span',
    'p',
    'br',
    'strong',
    'em',
    'code',
    'pre',
  ].map((name) => name.toLowerCase()),
);

const PANEL_ATTRIBUTES = new Set(
  [
    'class',
    'style',
    'id',
    'viewBox',
    'width',
    'height',
    'fill',
    'stroke',
    'stroke-width',
    'stroke-linecap',
    'stroke-linejoin',
    'd',
    'cx',
    'cy',
    'r',
    'rx',
    'ry',
    'x',
    'y',
    'x1',
    'y1',
    'x2',
    'y2',
    'points',
    'transform',
    'opacity',
    'font-size',
    'font-family',
    'text-anchor',
    'dominant-baseline',
    'offset',
    'stop-color',
    'stop-opacity',
    'gradientUnits',
    'gradientTransform',
    'patternUnits',
    'patternTransform',
    'xmlns',
    'xmlns:xlink',
    'xlink:href',
    'href',
  ].map((name) => name.toLowerCase()),
);

const SAME_DOCUMENT_REF = /^#[A-Za-z_][\w.:-]*$/;
const SAME_DOCUMENT_URL = /^url\(\s*#[A-Za-z_][\w.:-]*\s*\)$/i;

/**
 * A style value without what could load, run or hide a fetch: every
 * declaration that names url(, image-set(, expression or javascript:, or holds
 * a CSS escape (which could spell any of those), is dropped.
 */
export function cleanPanelStyle(style: string): string {
  const withoutComments = style.replace(/\/\*[\s\S]*?(?:\*\/|$)/g, '');
  return withoutComments
    .split(';')
    .map((declaration) => declaration.trim())
    .filter((declaration) => declaration !== '' && !/url\s*\(|image-set\s*\(|expression|javascript\s*:|@import|\\|behavior\s*:|-moz-binding/i.test(declaration))
    .join('; ');
}

function cleanPanelNode(node: Node): void {
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === Node.TEXT_NODE) continue;
    if (child.nodeType !== Node.ELEMENT_NODE) {
      child.remove();
      continue;
    }
    const element = child as Element;
    if (!PANEL_ELEMENTS.has(element.localName.toLowerCase())) {
      element.remove();
      continue;
    }
    for (const attribute of Array.from(element.attributes)) {
      const name = attribute.name.toLowerCase();
      const value = attribute.value.trim();
      let keep = PANEL_ATTRIBUTES.has(name);
      if (keep && (name === 'href' || name === 'xlink:href')) keep = SAME_DOCUMENT_REF.test(value);
      if (keep && /url\s*\(/i.test(value) && name !== 'style') keep = SAME_DOCUMENT_URL.test(value);
      if (keep && name === 'style') {
        const cleaned = cleanPanelStyle(attribute.value);
        if (cleaned === '') keep = false;
        else element.setAttribute(attribute.name, cleaned);
      }
      if (!keep) element.removeAttributeNode(attribute);
    }
    cleanPanelNode(element);
  }
}

/** The custom panel's HTML, reduced to the allowed diagram and text elements. */
export function sanitizePanelHtml(html: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  cleanPanelNode(doc.body);
  // A drawing is one picture to a screen reader, named by its own words
  // (its text elements), or as a diagram when it has none.
  for (const svg of doc.body.querySelectorAll('svg')) {
    if (svg.parentElement?.closest('svg')) continue;
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', (svg.textContent ?? '').replace(/\s+/g, ' ').trim() || 'Diagram');
  }
  return doc.body.innerHTML;
}

const PANEL_HTML_START = /^<(?:svg|div|span|p|table|html|section|article|pre)\b/i;

/**
 * Whether a custom panel's text is shown as Markdown rather than HTML: a pipe
 * table with its rule line, or tag-free text with a Markdown line start.
 */
export function panelReadsAsMarkdown(text: string): boolean {
  const trimmed = text.trim();
  if (PANEL_HTML_START.test(trimmed)) return false;
  const hasTableRow = /\|[^|\n]+\|/.test(text);
  const hasRuleLine = /^\s*\|?\s*-{2,}[^\n]*\|/m.test(text);
  if (hasTableRow && hasRuleLine) return true;
  if (/<[a-z][^>]*>/i.test(text)) return false;
  return /^(?:#{1,6} |[-*] |\*\*|> |\d+\. )/m.test(text);
}
