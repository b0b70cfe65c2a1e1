import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import * as telemetry from '../../services/analytics/telemetry';
import { getContextModeStore, resetContextModeStore } from './session/contextReview';
import { ContextSwitch } from './ContextSwitch';
import { byRelevance, ContextReviewPanel } from './ContextReviewPanel';
import { contextSnippet, snippetKeywords } from './contextSnippet';
import type { ContextChunk } from './types';

afterEach(() => {
  vi.useRealTimers();
  resetContextModeStore();
});

describe('context snippet', () => {
  it('keeps the words of the prompt that can point into the content', () => {
    expect(snippetKeywords('How do I configure the build pipeline')).toEqual(['configure', 'build', 'pipeline']);
    expect(snippetKeywords("What's in Zoë's café_menu, v2?")).toEqual(['zoë', 'café_menu', 'v2']);
    expect(snippetKeywords('a I x of')).toEqual([]);
  });

  it('centres the first keyword found as a whole word and marks it', () => {
    const content = `${'x'.repeat(299)} Build steps run here, then configure the rest ${'y'.repeat(200)}`;
    const snippet = contextSnippet(content, 'How do I configure the build pipeline');
    expect(snippet.match).toBe('Build');
    expect(snippet.leadingEllipsis).toBe(true);
    expect(snippet.trailingEllipsis).toBe(true);
    const window = snippet.before + snippet.match + snippet.after;
    expect(window).toHaveLength(100);
    expect(snippet.before).toHaveLength(Math.floor((100 - 5) / 2));
  });

  it.each([
    ['no keyword in the content: the start, cut', 'z'.repeat(150), 'configure it', { before: 'z'.repeat(100), match: '', leadingEllipsis: false, trailingEllipsis: true }],
    ['a keyword only inside another word does not count', 'rebuilding everything', 'build', { before: 'rebuilding everything', match: '', trailingEllipsis: false }],
    ['a short content is whole', 'The build failed.', 'build', { before: 'The ', match: 'build', after: ' failed.', leadingEllipsis: false, trailingEllipsis: false }],
    ['near the end the window moves back', `${'a'.repeat(120)} pipeline`, 'pipeline', { match: 'pipeline', after: '', leadingEllipsis: true, trailingEllipsis: false }],
  ])('%s', (_name, content, prompt, expected) => {
    expect(contextSnippet(content, prompt)).toMatchObject(expected);
  });
});

const chunk = (id: string, type: string, relevance?: number, extra: Partial<ContextChunk> = {}): ContextChunk => ({
  id,
  type,
  title: `Title ${id}`,
  content: `Content ${id}`,
  source: `src-${id}`,
  relevance,
  ...extra,
});

describe('context review panel', () => {
  it('orders by relevance, absent as 0, ties in order, never letting NaN ahead', () => {
    const ordered = byRelevance([chunk('a', 'document'), chunk('b', 'document', 0.9), chunk('c', 'document', Number.NaN), chunk('d', 'document', 0.2), chunk('e', 'document', 0)]);
    expect(ordered.map((c) => c.id)).toEqual(['b', 'd', 'a', 'c', 'e']);
  });

  it('a removed item hands the focus to the next remove button, the one before at the end, and to the prompt when none is left', () => {
    vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
    const prompt = document.body.appendChild(Object.assign(document.createElement('textarea'), { ariaLabel: 'Prompt' }));
    prompt.setAttribute('aria-label', 'Prompt');
    let chunks = [chunk('a', 'document', 0.9), chunk('b', 'document', 0.5), chunk('c', 'document', 0.1)];
    const view = render(<ContextReviewPanel chunks={chunks} query="q" onRemove={(id) => (chunks = chunks.filter((c) => c.id !== id))} onClearAll={() => {}} onCancel={() => {}} />);
    const removeAndRerender = (title: string) => {
      fireEvent.click(screen.getByRole('button', { name: `Remove ${title}` }));
      view.rerender(<ContextReviewPanel chunks={chunks} query="q" onRemove={(id) => (chunks = chunks.filter((c) => c.id !== id))} onClearAll={() => {}} onCancel={() => {}} />);
      return (document.activeElement as HTMLElement).getAttribute('aria-label');
    };
    expect(removeAndRerender('Title a')).toBe('Remove Title b');
    expect(removeAndRerender('Title c')).toBe('Remove Title b');
    expect(removeAndRerender('Title b')).toBe('Prompt');
    prompt.remove();
  });

  it('shows directives as chips and other items as cards, reports itself once, and removes and clears with their events', () => {
    const track = vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
    const onRemove = vi.fn();
    const onClearAll = vi.fn();
    const chunks = [chunk('r1', 'ruleset', 0.1), chunk('d1', 'document', 0.2), chunk('m1', 'memory', 0.8), chunk('r2', 'ruleset', 0.9)];
    const { rerender } = render(<ContextReviewPanel chunks={chunks} query="content" onRemove={onRemove} onClearAll={onClearAll} onCancel={vi.fn()} />);
    expect(screen.getAllByTestId('ruleset-chip').map((chip) => chip.textContent)).toEqual(['Title r2', 'Title r1']);
    expect(screen.getAllByTestId('context-card').map((card) => card.querySelector('.font-medium')?.textContent)).toEqual(['Title m1', 'Title d1']);
    expect(screen.getByText('Rulesets')).toBeTruthy();
    expect(screen.getByText('Context')).toBeTruthy();
    expect(screen.getAllByTestId('context-snippet')[0].querySelector('strong')?.textContent).toBe('Content');
    fireEvent.click(screen.getByRole('button', { name: 'Remove Title r1' }));
    fireEvent.click(screen.getByRole('button', { name: 'Remove Title d1' }));
    expect(onRemove.mock.calls).toEqual([['r1'], ['d1']]);
    expect(track).toHaveBeenCalledWith('Context Ruleset Removed', { ruleset_title: 'Title r1' });
    expect(track).toHaveBeenCalledWith('Context Chunk Removed', { chunk_type: 'document', chunk_title: 'Title d1' });
    fireEvent.click(screen.getByRole('button', { name: 'Clear all' }));
    expect(onClearAll).toHaveBeenCalledTimes(1);
    expect(track).toHaveBeenCalledWith('Context Clear All Clicked', { cleared_count: 4 });
    rerender(<ContextReviewPanel chunks={chunks.slice(1)} query="content" onRemove={onRemove} onClearAll={onClearAll} onCancel={vi.fn()} />);
    expect(track.mock.calls.filter(([name]) => name === 'Context Review Shown')).toEqual([['Context Review Shown', { chunk_count: 4, ruleset_count: 2, context_count: 2 }]]);
  });

  it('without directives there is no heading, only the clear button; with nothing left it offers to dismiss', () => {
    const track = vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
    const onCancel = vi.fn();
    const { rerender } = render(<ContextReviewPanel chunks={[chunk('d1', 'web')]} query="" onRemove={vi.fn()} onClearAll={vi.fn()} onCancel={onCancel} />);
    expect(screen.queryByText('Context')).toBeNull();
    expect(screen.getByRole('button', { name: 'Clear all' })).toBeTruthy();
    rerender(<ContextReviewPanel chunks={[]} query="" onRemove={vi.fn()} onClearAll={vi.fn()} onCancel={onCancel} />);
    expect(screen.getByText('No relevant context found')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(track).toHaveBeenCalledWith('Context Cancelled');
  });

  it('a card opens its full view after 300 ms of hovering and closes 150 ms after the pointer left', () => {
    vi.useFakeTimers();
    render(
      <ContextReviewPanel
        chunks={[chunk('m1', 'memory', 1, { appName: 'Editor', content: 'The whole text' })]}
        query=""
        onRemove={vi.fn()}
        onClearAll={vi.fn()}
        onCancel={vi.fn()}
      />,
    );
    const card = screen.getByTestId('context-card');
    fireEvent.mouseEnter(card);
    act(() => vi.advanceTimersByTime(299));
    expect(screen.queryByRole('tooltip')).toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.getByRole('tooltip').textContent).toContain('Editor');
    fireEvent.mouseLeave(card);
    fireEvent.mouseEnter(screen.getByRole('tooltip'));
    act(() => vi.advanceTimersByTime(500));
    expect(screen.getByRole('tooltip')).toBeTruthy();
    fireEvent.mouseLeave(screen.getByRole('tooltip'));
    act(() => vi.advanceTimersByTime(149));
    expect(screen.getByRole('tooltip')).toBeTruthy();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByRole('tooltip')).toBeNull();
  });
});

describe('context switch', () => {
  it('shows the mode, toggles it, keeps it and reports the new value', () => {
    const track = vi.spyOn(telemetry, 'trackEvent').mockImplementation(() => {});
    render(<ContextSwitch />);
    const button = screen.getByRole('button', { name: 'Context mode enabled' });
    expect(button.textContent).toBe('Context');
    expect(button.getAttribute('aria-pressed')).toBe('true');
    expect(button.getAttribute('data-hint')).toBe('context-toggle');
    fireEvent.click(button);
    expect(screen.getByRole('button', { name: 'LLM only mode' }).textContent).toBe('LLM Only');
    expect(getContextModeStore().getState().enabled).toBe(false);
    expect(JSON.parse(localStorage.getItem('kestrin-context-mode')!)).toEqual({ state: { enabled: false }, version: 0 });
    expect(track).toHaveBeenCalledWith('Context Toggle Changed', { enabled: false });
  });
});
