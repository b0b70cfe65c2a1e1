import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { useHarness, calls, native, screenshotPath, type Harness, type PageOptions } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

function send(page: Page, event: string, payload: unknown) {
  return page.evaluate(([name, value]) => (window as any).__fakeNative.send(name, value), [event, payload] as const);
}

async function openWidget(options: PageOptions = {}) {
  const { page } = await harness.newPage({ label: 'widget', clockAt: Date.UTC(2025, 5, 2, 9), ...options });
  await page.goto(`${harness.app.url}/widget.html`);
  await page.getByTestId('widget').waitFor();
  for (const event of ['widget-hover', 'ingestion-status', 'widget-position', 'main_window_focused'])
    await page.waitForFunction((name) => (window as any).__fakeNative.listening(name), event);
  return page;
}

const widget = (page: Page) => page.getByTestId('widget');
const expanded = (page: Page) => widget(page).getAttribute('data-expanded');

describe('the widget window', () => {
  it('shows the capture status from the router and its events, and pauses and resumes', async () => {
    const page = await openWidget({ routerPaused: true });
    // The widget collapses by itself a few seconds after it opens. The page's
    // clock stands still from here, so that a busy machine's delays cannot
    // collapse it under the pointer between a hover and a click.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 10));
    expect(await page.title()).toBe('Kestrin Widget');
    // The page paints nothing behind the widget.
    expect(await page.evaluate(() => [document.documentElement, document.body].map((e) => getComputedStyle(e).backgroundColor))).toEqual(['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);
    await send(page, 'widget-hover', true);
    await expect.poll(() => page.getByTestId('widget-status').textContent()).toBe('Paused');

    const cases: [Record<string, unknown>, string][] = [
      [{ status: 'extracting', app_name: 'Editor', content_chars: null }, 'Extracting Editor'],
      [{ status: 'focus_changed', app_name: 'Mail' }, 'Extracting Editor'],
      [{ status: 'extracting', app_name: null }, 'Idle'],
      [{ status: 'extracted', app_name: 'Notes', content_chars: 120 }, 'Extracting Notes'],
      [{ status: 'paused' }, 'Paused'],
      [{ status: 'something' }, 'Idle'],
    ];
    for (const [payload, shown] of cases) {
      await send(page, 'ingestion-status', payload);
      await expect.poll(() => page.getByTestId('widget-status').textContent()).toBe(shown);
    }
    await send(page, 'ingestion-status', { status: 'extracting', app_name: 'Editor' });
    await page.evaluate(() => ((window as any).__fakeNative.state.routerPaused = false));
    await page.getByRole('button', { name: 'Pause' }).click();
    await expect.poll(() => calls(page, 'toggle_router_pause')).toHaveLength(1);
    // The press collapses the widget; the next hover after the lock shows the new state.
    await page.clock.runFor(2_100);
    await send(page, 'widget-hover', false);
    await send(page, 'widget-hover', true);
    await expect.poll(() => page.getByTestId('widget-status').textContent()).toBe('Paused');
    await page.getByRole('button', { name: 'Resume' }).click();
    await expect.poll(() => calls(page, 'toggle_router_pause')).toHaveLength(2);
  });

  it('a button press collapses it and keeps hover from opening it for two seconds; the main window’s focus for one', async () => {
    const page = await openWidget();
    await send(page, 'widget-hover', true);
    await expect.poll(() => expanded(page)).toBe('true');
    await page.getByRole('button', { name: 'Chat' }).click();
    await expect.poll(() => calls(page, 'widget_navigate')).toEqual([{ route: '/' }]);
    await expect.poll(() => expanded(page)).toBe('false');
    expect((await native(page)).emitted.map((e) => e.event)).toContain('widget-collapse');

    await page.clock.runFor(1_000);
    await send(page, 'widget-hover', true);
    await page.clock.runFor(100);
    expect(await expanded(page)).toBe('false');
    // After the lock, leaving opens the gate again.
    await page.clock.runFor(1_000);
    await send(page, 'widget-hover', false);
    await send(page, 'widget-hover', true);
    await expect.poll(() => expanded(page)).toBe('true');
    // It collapses by itself three seconds later.
    await page.clock.runFor(3_000);
    await expect.poll(() => expanded(page)).toBe('false');

    await send(page, 'widget-hover', true);
    await expect.poll(() => expanded(page)).toBe('true');
    await send(page, 'main_window_focused', null);
    await expect.poll(() => expanded(page)).toBe('false');
    await send(page, 'widget-hover', true);
    await page.clock.runFor(100);
    expect(await expanded(page)).toBe('false');

    await page.getByTestId('widget').hover();
    await page.clock.runFor(1_000);
    await send(page, 'widget-hover', false);
    await send(page, 'widget-hover', true);
    await expect.poll(() => expanded(page)).toBe('true');
    await page.getByRole('button', { name: 'Settings' }).click();
    await expect.poll(() => calls(page, 'widget_navigate')).toEqual([{ route: '/' }, { route: '/settings' }]);
  });

  it('dragged to the right half it docks right with the icon where it was dropped; the stored corner applies at start', async () => {
    const page = await openWidget();
    const screenWidth = await page.evaluate(() => window.screen.availWidth);
    await page.evaluate(() => Object.assign((window as any).__fakeNative.state.widget, { x: 20, y: 700 }));
    await page.mouse.move(20, 20);
    await page.mouse.down();
    await page.mouse.move(20 + screenWidth / 2 + 100, 10, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => widget(page).getAttribute('data-corner')).toBe('bottom-right');
    const moves = await calls(page, 'widget_set_custom_position');
    // Every move follows the pointer; the release moves it left by the open width so the icon stays put.
    expect(moves.at(-2)).toEqual({ x: 20 + screenWidth / 2 + 100, y: 690 });
    expect(moves.at(-1)).toEqual({ x: screenWidth / 2 + 120 - 240, y: 690 });
    expect(await calls(page, 'widget_set_dragging')).toEqual([{ dragging: true }, { dragging: false }]);

    await send(page, 'widget-hover', true);
    await expect.poll(() => expanded(page)).toBe('true');
    const box = await widget(page).boundingBox();
    expect(box?.x).toBeGreaterThan(0);
    await page.screenshot({ path: screenshotPath('widget-docked-right.png') });

    // Dragging from the right dock first puts the window back under the icon.
    await page.clock.runFor(5_000);
    const icon = await page.getByTitle('Drag to move widget').boundingBox();
    await page.mouse.move(icon!.x + 20, icon!.y + 20);
    await page.mouse.down();
    await page.mouse.move(icon!.x + 20 - screenWidth, icon!.y + 20, { steps: 2 });
    await page.mouse.up();
    await expect.poll(() => widget(page).getAttribute('data-corner')).toBe('bottom-left');
    const again = await calls(page, 'widget_set_custom_position');
    expect(again[moves.length]).toEqual({ x: screenWidth / 2 + 120, y: 690 });

    const stored = await openWidget({ preferences: { widgetPosition: 'top-right' } });
    await expect.poll(() => widget(stored).getAttribute('data-corner')).toBe('top-right');
    await send(stored, 'widget-position', 'bottom-left');
    await expect.poll(() => widget(stored).getAttribute('data-corner')).toBe('bottom-left');
  });
});
