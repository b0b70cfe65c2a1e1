import { afterEach, describe, expect, it, vi } from 'vitest';
import { handleDocumentClick, installExternalLinkHandler, linkDomain } from './externalLinks';
import { AnalyticsClient } from '../services/analytics/analyticsClient';
import { setAnalyticsClient } from '../services/analytics/telemetry';
import { installFakeNative } from '../test/helpers';

function clickOn(html: string, selector: string) {
  document.body.innerHTML = html;
  const target = document.querySelector(selector)!;
  const event = new MouseEvent('click', { bubbles: true, cancelable: true });
  // What the page's own handlers see; then the click is stopped so the test
  // document never navigates.
  let preventedBeforePage: boolean | undefined;
  const later = vi.fn((seen: Event) => {
    preventedBeforePage = seen.defaultPrevented;
    seen.preventDefault();
  });
  document.body.addEventListener('click', later);
  target.dispatchEvent(event);
  document.body.removeEventListener('click', later);
  return { event, later, preventedBeforePage };
}

afterEach(() => {
  document.body.innerHTML = '';
  setAnalyticsClient(null);
});

describe('external links inside the desktop shell', () => {
  it('a web link goes to the system browser, is tracked by domain, and goes no further', async () => {
    const native = installFakeNative({ 'plugin:shell|open': () => null });
    const track = vi.fn(async () => new Response('1'));
    setAnalyticsClient({ track } as unknown as AnalyticsClient);
    const stop = installExternalLinkHandler();
    const { event, later } = clickOn('<a href="https://docs.example.com/page?x=1"><span id="inner">docs</span></a>', '#inner');
    stop();
    expect(event.defaultPrevented).toBe(true);
    expect(later).not.toHaveBeenCalled();
    await vi.waitFor(() => expect(native.calls).toContainEqual(expect.objectContaining({ cmd: 'plugin:shell|open', args: { path: 'https://docs.example.com/page?x=1' } })));
    expect(track).toHaveBeenCalledWith('External Link Opened', { url_domain: 'docs.example.com' });
  });

  it('when the system browser cannot be reached the link is not opened in the app', async () => {
    installFakeNative({
      'plugin:shell|open': () => {
        throw 'Command plugin:shell|open not allowed by ACL';
      },
    });
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const stop = installExternalLinkHandler();
    const { event } = clickOn('<a href="http://example.org/x">x</a>', 'a');
    stop();
    expect(event.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(warn).toHaveBeenCalled());
    expect(open).not.toHaveBeenCalled();
    expect(warn.mock.calls[0].join(' ')).not.toContain('/x');
  });

  it('other links are left to the page', () => {
    installFakeNative();
    const stop = installExternalLinkHandler();
    const { later, preventedBeforePage } = clickOn('<a href="/rulesets">Rulesets</a>', 'a');
    stop();
    expect(later).toHaveBeenCalled();
    expect(preventedBeforePage).toBe(false);
  });

  it('outside the shell web links behave as usual', () => {
    const stop = installExternalLinkHandler();
    const { later, preventedBeforePage } = clickOn('<a href="https://example.com">x</a>', 'a');
    stop();
    expect(later).toHaveBeenCalled();
    expect(preventedBeforePage).toBe(false);
  });

  it('the handler ignores clicks outside links', () => {
    const open = vi.fn(async () => undefined);
    document.body.innerHTML = '<p id="p">text</p>';
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    Object.defineProperty(event, 'target', { value: document.getElementById('p') });
    handleDocumentClick(event, open);
    expect(event.defaultPrevented).toBe(false);
    expect(open).not.toHaveBeenCalled();
  });

  it.each([
    ['https://a.example.com/x', 'a.example.com'],
    ['http://[::1]:8080/', '[::1]'],
    ['https://', 'unknown'],
  ])('the domain of %s is %s', (href, domain) => {
    expect(linkDomain(href)).toBe(domain);
  });
});
