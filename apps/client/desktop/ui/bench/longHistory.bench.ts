// How the canvas copes with a long history: the time from asking for a
// conversation of 5,000 turns to its latest turn on screen (and the longest
// stretch the page was busy meanwhile), and the cost of one key typed into a
// prompt that already holds 100,000 characters (next to one of 100): one line
// of one word (the worst case for the editor, which keeps only the lines in
// sight in the page) and many lines of prose. Run with `npm run bench:ui`;
// prints its figures, asserts nothing about speed.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { signedInSeed, useHarness, type Harness } from '../e2e/support/harness';

let harness: Harness;
useHarness((h) => (harness = h));

const TURNS = 5_000;
/** From this length the prompt's draft is edited in the editor for long drafts. */
const LONG_DRAFT = 20_000;
const CONVERSATION = '7d1c2f4e-0000-4000-8000-00000000b001';

function longConversation() {
  const stamp = new Date().toISOString();
  const turns = Array.from({ length: TURNS }, (_, i) => ({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    convId: CONVERSATION,
    parentId: i === 0 ? null : `00000000-0000-4000-8000-${String(i - 1).padStart(12, '0')}`,
    depth: i,
    version: 1,
    userText: `Question ${i + 1}: what did we decide about item ${i + 1}?`,
    assistantText: `Answer ${i + 1}. We decided to **keep** item ${i + 1} and review it next week.\n\n- owner: Ada\n- due: Friday`,
    l3Content: null,
    contextChunks: [],
    isImportant: false,
    createdAt: stamp,
    payload: null,
  }));
  const conversations = [{ id: CONVERSATION, workspaceId: 'w', ownerId: 'o', title: 'Long history', status: 'active', createdAt: stamp, updatedAt: stamp }];
  return JSON.stringify({ preferences: { theme: 'system' }, maximized: false, conversations, turns });
}

/** Milliseconds from asking for the conversation to its last turn in sight, and the longest busy stretch meanwhile. */
function openConversation(page: Page): Promise<{ ms: number; longestTaskMs: number; elements: number }> {
  return page.evaluate(
    ({ id, last }) =>
      new Promise((resolve) => {
        const tasks: number[] = [];
        const observer = new PerformanceObserver((list) => list.getEntries().forEach((entry) => tasks.push(entry.duration)));
        observer.observe({ type: 'longtask', buffered: false });
        const start = performance.now();
        window.dispatchEvent(new CustomEvent('canvas:load-session', { detail: { sessionId: id } }));
        const check = () => {
          const shown = [...document.querySelectorAll('[data-testid="answer-node"]')].find((node) => node.textContent?.includes(last));
          const rect = shown?.getBoundingClientRect();
          if (rect && rect.top < window.innerHeight && rect.bottom > 0) {
            observer.disconnect();
            resolve({ ms: performance.now() - start, longestTaskMs: Math.max(0, ...tasks), elements: document.getElementsByTagName('*').length });
          } else requestAnimationFrame(check);
        };
        requestAnimationFrame(check);
      }),
    { id: CONVERSATION, last: `Answer ${TURNS}.` },
  );
}

/**
 * Per key typed into the prompt, two figures. The work: the renderer's busy
 * time for the key, from the browser's own counters (its main thread's tasks:
 * the key's events and handlers, the editor's work, garbage collection,
 * style, layout and paint of the frames that show the key), split into script
 * and layout. This is what must fit in a frame. The latency: from the key to
 * the frame after the next one, which adds the wait for the frames themselves.
 *
 * Driving the page costs the renderer too: each round asks it through the
 * devtools protocol for its counters and waits, with one evaluation, for the
 * key's second frame. So the rounds alternate with rounds that do all of that
 * without a key (the same evaluation waiting for two frames of its own), and
 * the work of a key is the mean of the keyed rounds (every one counted in
 * full, a collection of garbage or a late frame included) less the median of
 * the keyless ones: what driving a round costs, without the bursts of a busy
 * machine. That median is printed beside it.
 */
async function typingCost(page: Page, draft: string, keys = 40): Promise<{ work: Work; driving: Work; latency: Figures }> {
  const prompt = page.getByLabel('Prompt');
  // The draft before is emptied first: the prompt is back in its text area.
  if (await page.getByTestId('large-draft-editor').isVisible()) {
    await prompt.fill('');
    await page.locator('textarea[aria-label="Prompt"]').waitFor();
  }
  await prompt.focus();
  await prompt.fill(draft);
  // A long draft moves to the editor for long drafts, which is loaded first:
  // the keys are measured once it holds the draft and the focus.
  if (draft.length >= LONG_DRAFT) {
    await expect
      .poll(() =>
        page.evaluate(
          () => document.activeElement instanceof HTMLElement && document.activeElement.isContentEditable && document.activeElement.getAttribute('aria-label') === 'Prompt',
        ),
      )
      .toBe(true);
  }
  // One listener for the page, however many drafts are measured: each
  // measurement starts a fresh list. A key's entry is made at its second
  // frame, which also lets a round waiting for it go on.
  await page.evaluate(() => {
    const w = window as unknown as KeyFrames;
    w.__keyLatency = [];
    w.__keyWaiting = [];
    if (w.__keyTimer) return;
    w.__keyTimer = true;
    document.addEventListener(
      'keydown',
      () => {
        const start = performance.now();
        requestAnimationFrame(() =>
          requestAnimationFrame(() => {
            w.__keyLatency.push(performance.now() - start);
            for (const wake of w.__keyWaiting.splice(0)) wake();
          }),
        );
      },
      { capture: true },
    );
  });
  const keyFramed = (count: number) =>
    page.evaluate(
      (count) =>
        new Promise<void>((resolve) => {
          const w = window as unknown as KeyFrames;
          const check = () => (w.__keyLatency.length >= count ? resolve() : w.__keyWaiting.push(check));
          check();
        }),
      count,
    );
  const twoFrames = () => page.evaluate(() => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))));
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const counters = async (): Promise<Work> => {
    const { metrics } = await cdp.send('Performance.getMetrics');
    const value = (name: string) => (metrics.find((metric) => metric.name === name)?.value ?? 0) * 1000;
    return { task: value('TaskDuration'), script: value('ScriptDuration'), layout: value('LayoutDuration') + value('RecalcStyleDuration') };
  };
  const keyed: Work[] = [];
  const keyless: Work[] = [];
  const spent = (from: Work, to: Work): Work => ({ task: to.task - from.task, script: to.script - from.script, layout: to.layout - from.layout });
  for (let i = 0; i < keys; i++) {
    const start = await counters();
    await twoFrames();
    const between = await counters();
    await page.keyboard.press('a');
    // The key's frame is drawn before the next key.
    await keyFramed(i + 1);
    keyed.push(spent(between, await counters()));
    keyless.push(spent(start, between));
  }
  await cdp.detach();
  const latency = await page.evaluate(() => (window as unknown as KeyFrames).__keyLatency);
  // The figures stand for what they say only if the page did the work: the
  // keys reached the end of the draft. A long draft's editor holds only the
  // part in sight in the page (and its lines without their breaks), so the
  // end of its last line is what is read.
  const shown = await prompt.evaluate((field) => (field instanceof HTMLTextAreaElement ? field.value : (field.textContent ?? '')));
  expect(shown.endsWith(`${draft.slice(draft.lastIndexOf('\n') + 1).slice(-20)}${'a'.repeat(keys)}`)).toBe(true);
  const driving = (name: keyof Work) => figures(keyless.map((round) => round[name])).median;
  const perKey = (name: keyof Work) => keyed.reduce((sum, round) => sum + round[name], 0) / keys - driving(name);
  return {
    work: { task: perKey('task'), script: perKey('script'), layout: perKey('layout') },
    driving: { task: driving('task'), script: driving('script'), layout: driving('layout') },
    latency: figures(latency),
  };
}

/** What the page keeps to time its keys. */
interface KeyFrames {
  __keyLatency: number[];
  __keyWaiting: (() => void)[];
  __keyTimer?: boolean;
}

/** Milliseconds of the renderer's time per key: all of it, and what went to script and to style and layout. */
interface Work {
  task: number;
  script: number;
  layout: number;
}

interface Figures {
  median: number;
  p95: number;
}

/** A draft of `length` characters in lines of prose, as a pasted document brings. */
function proseDraft(length: number): string {
  const lines: string[] = [];
  let size = 0;
  for (let i = 1; size < length; i++) {
    const line = `${i}. We went through item ${i} of the plan again and agreed that it stays, with Ada as its owner and Friday as its date.`;
    lines.push(line);
    size += line.length + 1;
  }
  return lines.join('\n').slice(0, length);
}

function figures(values: number[]): Figures {
  const sorted = [...values].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)] };
}

describe('long history', () => {
  it(`opens a conversation of ${TURNS} turns and types into a 100,000-character draft`, async () => {
    const { page } = await harness.newPage({ seed: { ...signedInSeed(harness.cloud), __fake_native_state: longConversation() } });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(harness.app.url);
    await page.getByRole('heading', { name: 'Canvas' }).waitFor();
    const opened = await openConversation(page);
    const short = await typingCost(page, 'x'.repeat(100));
    const long = await typingCost(page, 'x'.repeat(100_000));
    const lines = await typingCost(page, proseDraft(100_000));
    const line = (label: string, value: string) => console.log(`[bench] ${label.padEnd(46)} ${value}`);
    line(`open ${TURNS} turns, latest in sight`, `${opened.ms.toFixed(0)} ms (longest busy stretch ${opened.longestTaskMs.toFixed(0)} ms, ${opened.elements} elements)`);
    const work = ({ work: w, driving }: { work: Work; driving: Work }) =>
      `${w.task.toFixed(1)} ms (script ${w.script.toFixed(1)} ms, style and layout ${w.layout.toFixed(1)} ms; a round without a key, median ${driving.task.toFixed(1)} ms)`;
    const latency = (f: Figures) => `median ${f.median.toFixed(1)} ms, p95 ${f.p95.toFixed(1)} ms`;
    line('key into a 100-character draft: work', work(short));
    line('key into a 100-character draft: latency', latency(short.latency));
    line('key into a 100,000-character draft: work', work(long));
    line('key into a 100,000-character draft: latency', latency(long.latency));
    line('key into 100,000 characters in lines: work', work(lines));
    line('key into 100,000 characters in lines: latency', latency(lines.latency));
  });
});
