// Answers for every reader: a "stress answer" (links, a task list, wide code,
// a long address, right-to-left text, a sortable table) in both themes at the
// smallest window, checked against every WCAG A and AA rule (target size
// included) with any violation failing; sorting by keyboard; long words
// wrapping inside the column.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { accessibilityViolations } from './support/axe';
import { screenshotPath, signedInSeed, useHarness, type Harness } from './support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

const line = (event: Record<string, unknown>) => `${JSON.stringify(event)}\n`;
const LONG_URL = `https://docs.example.com/${'very-long-path-segment-'.repeat(8)}end?query=${'x'.repeat(60)}`;

const STRESS_MARKDOWN = [
  '## Launch checklist',
  '',
  'See the [runbook](https://runbook.example.com/launch) and the raw address ' + LONG_URL + ' before you start.',
  '',
  '- [x] Book the hall',
  '- [ ] Send the invitations',
  '',
  '```sh',
  `deploy --region=eu-west-1 --replicas=12 --image=registry.example.com/team/service:${'a'.repeat(120)}`,
  '```',
  '',
  'Supercalifragilisticexpialidociouslyunbreakablewordthatkeepsgoingandgoingwithoutanyspaceatall',
  '',
  'שלום, ההשקה ביום שלישי בבוקר.',
  '',
  'مرحبا، الإطلاق يوم الثلاثاء صباحا.',
].join('\n');

const STRESS_COMPONENTS = [
  {
    componentType: 'data_grid',
    props: {
      isSortable: true,
      columns: [
        { key: 'team', label: 'Team', sortable: true },
        { key: 'seats', label: 'Seats', sortable: true },
        { key: 'note', label: 'Note' },
      ],
      rows: [
        { team: 'Web', seats: '9', note: 'ready' },
        { team: 'Ops', seats: '10', note: 'מוכן' },
      ],
    },
  },
  { componentType: 'code_display', props: { blocks: [{ code: `echo ${'wide '.repeat(60)}`, language: 'sh', filename: 'run.sh' }] } },
];

async function openStressAnswer(theme: 'light' | 'dark'): Promise<Page> {
  const { page } = await harness.newPage({
    seed: { ...signedInSeed(harness.cloud), 'canvas:preferences': JSON.stringify({ theme }) },
    preferences: { theme },
    cloudUrl: harness.cloud.url,
  });
  await page.setViewportSize({ width: 800, height: 600 });
  await page.goto(harness.app.url);
  await page.getByRole('heading', { name: 'Canvas' }).waitFor();
  await expect.poll(() => page.evaluate(() => document.documentElement.className)).toBe(theme);
  harness.cloud.script({
    config: {
      streamScenarios: [
        {
          chunks: [
            line({ type: 'section_complete', index: 0, components: [{ componentType: 'smart_text', content: STRESS_MARKDOWN }, ...STRESS_COMPONENTS] }),
            line({ type: 'content', text: 'Launch checklist' }),
          ],
        },
      ],
    },
  } as any);
  await page.getByLabel('Prompt').fill('Give me the launch checklist');
  await page.getByRole('button', { name: 'Send' }).click();
  await page.getByText('مرحبا').waitFor();
  await page.getByRole('button', { name: 'Send' }).waitFor();
  return page;
}

describe.each(['light', 'dark'] as const)('the stress answer in %s at 800×600', (theme) => {
  it('meets every WCAG A and AA rule, sorts by keyboard and keeps long text inside the column', async () => {
    const page = await openStressAnswer(theme);
    await page.screenshot({ path: screenshotPath(`stress-answer-${theme}.png`), animations: 'disabled' });
    expect(await accessibilityViolations(page, `stress answer ${theme}`, { strict: true })).toEqual([]);

    // Sorting from the keyboard: Tab reaches the header's button, Enter sorts, the header says the order.
    const seats = page.getByRole('columnheader', { name: 'Seats' });
    expect(await seats.getAttribute('aria-sort')).toBe('none');
    await seats.getByRole('button').focus();
    await page.keyboard.press('Enter');
    await expect.poll(() => seats.getAttribute('aria-sort')).toBe('ascending');
    await page.keyboard.press('Enter');
    await expect.poll(() => seats.getAttribute('aria-sort')).toBe('descending');
    const teams = await page.locator('table').last().locator('tbody tr td:first-child').allTextContents();
    expect(teams).toEqual(['Ops', 'Web']);

    // Wide code scrolls inside its focusable block; words and addresses wrap; right-to-left text runs right to left.
    const code = page.getByRole('region', { name: 'Code, sh' });
    expect(await code.evaluate((el) => el.scrollWidth > el.clientWidth && (el as HTMLElement).tabIndex === 0)).toBe(true);
    const overflow = await page.evaluate(() => {
      const column = document.querySelector('[data-testid="canvas-nodes"]')!.getBoundingClientRect();
      return [...document.querySelectorAll('[data-testid="canvas-nodes"] p, [data-testid="canvas-nodes"] a')]
        .filter((el) => el.getBoundingClientRect().right > column.right + 1)
        .map((el) => el.textContent!.slice(0, 40));
    });
    expect(overflow).toEqual([]);
    expect(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth)).toBe(true);
    for (const text of ['שלום', 'مرحبا']) {
      expect(await page.getByText(text).evaluate((el) => getComputedStyle(el).direction)).toBe('rtl');
    }
    expect(await page.getByText('Book the hall').evaluate((el) => getComputedStyle(el).direction)).toBe('ltr');
  });
});
