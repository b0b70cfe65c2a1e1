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
  });
  purifier = instance;
  return instance;
}

/** Cleans untrusted HTML for rendering. */
export function sanitizeHtml(html: string): string {
  return getPurifier().sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'iframe', 'frame', 'frameset', 'object', 'embed', 'base', 'meta', 'link'],
    FORBID_ATTR: ['style', 'srcdoc'],
  }) as string;
}

/** True when a link from an answer may be opened (outside the application). */
export function isExternalLink(href: string): boolean {
  return /^https?:\/\//i.test(href.trim());
}
