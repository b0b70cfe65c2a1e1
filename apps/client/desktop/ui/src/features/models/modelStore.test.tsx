import { fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { BUILT_IN_MODELS, initialModelState, normaliseModel, useModelStore } from './modelStore';
import { ModelSelector, nextOption } from './ModelSelector';
import { useCloudStandin } from '../../test/helpers';

const cloud = useCloudStandin();

beforeEach(() => {
  useModelStore.setState(initialModelState());
});

async function fetchWith(script: Parameters<ReturnType<typeof cloud>['script']>[0]) {
  cloud().script(script);
  await useModelStore.getState().fetchModels({ baseUrl: cloud().url });
  return useModelStore.getState();
}

describe('model list', () => {
  it('starts with the built-in list and the default selection', () => {
    const state = useModelStore.getState();
    expect(state.models.map((m) => m.id)).toEqual(['gemini-2.5-pro', 'gemini-2.5-flash']);
    expect(state.getModelId()).toBe('gemini-2.5-pro');
    expect(state.getProviderName()).toBe('gemini');
    expect(state.isFromServer).toBe(false);
  });

  it('a text provider becomes {id, name}, available by default, and the only model is selected', async () => {
    const state = await fetchWith({ config: { models: [{ id: 'gpt-x', name: 'GPT X', provider: 'openai', extra: 7 }] } });
    expect(state.models).toEqual([{ id: 'gpt-x', name: 'GPT X', provider: { id: 'openai', name: 'Openai' }, available: true, extra: 7 }]);
    expect(state.selectedModelId).toBe('gpt-x');
    expect(state.getProviderName()).toBe('openai');
    expect(state.isFromServer).toBe(true);
    expect(cloud().requests()[0]).toMatchObject({ method: 'GET', path: '/v1/models', headers: { authorization: undefined } });
  });

  it("the answer's default wins over an earlier choice", async () => {
    useModelStore.getState().setSelectedModel('gemini-2.5-flash');
    const state = await fetchWith({ config: { defaultModelId: 'claude-sonnet' } });
    expect(state.selectedModelId).toBe('claude-sonnet');
  });

  it.each([
    ['status 500', { faults: [{ path: '/v1/models', status: 500, json: {} }] }, 'Failed to fetch models: 500'],
    ['models holding a text', { faults: [{ path: '/v1/models', status: 200, json: { models: 'none' } }] }, 'Invalid response: models array missing'],
    ['a body that is not JSON', { faults: [{ path: '/v1/models', status: 200, text: 'maintenance' }] }, expect.any(String)],
    ['a dropped connection', { faults: [{ path: '/v1/models', drop: true }] }, expect.any(String)],
  ])('%s keeps the current list and selection', async (_name, script, error) => {
    useModelStore.getState().setSelectedModel('gemini-2.5-flash');
    const state = await fetchWith(script);
    expect(state.models).toEqual(BUILT_IN_MODELS);
    expect(state.selectedModelId).toBe('gemini-2.5-flash');
    expect(state.error).toEqual(error);
    expect(state.isLoading).toBe(false);
    expect(state.isFromServer).toBe(false);
  });

  it('an empty list selects the default id, which no model carries', async () => {
    const state = await fetchWith({ config: { models: [] } });
    expect(state.selectedModelId).toBe('gemini-2.5-pro');
    expect(state.getSelectedModel()).toBeUndefined();
    expect(state.getProviderName()).toBe('gemini');
  });

  it('refuses to select an unavailable or unknown model', async () => {
    await fetchWith({});
    useModelStore.getState().setSelectedModel('gpt-next');
    useModelStore.getState().setSelectedModel('no-such-model');
    expect(useModelStore.getState().selectedModelId).toBe('gemini-2.5-pro');
    expect(normaliseModel({ id: 'a', name: 'A', provider: 'x', available: false })?.available).toBe(false);
  });

  it.each([
    ['a name that is an object', { id: 'm', name: { text: 'M' }, provider: 'x' }],
    ['a missing id', { name: 'M', provider: 'x' }],
    ['a provider that is a number', { id: 'm', name: 'M', provider: 7 }],
    ['a provider object without id', { id: 'm', name: 'M', provider: { name: 'X' } }],
  ])('drops a record with %s and keeps the readable ones', async (_name, bad) => {
    const state = await fetchWith({ config: { models: [bad, { id: 'ok', name: 'Fine', provider: 'acme' }] } });
    expect(state.models.map((model) => model.id)).toEqual(['ok']);
    expect(state.isFromServer).toBe(true);
    render(<ModelSelector />);
    expect(screen.getByRole('button', { name: /Fine/ })).toBeTruthy();
  });

  it('keeps the built-in list when the service does not answer in time', async () => {
    const hanging = () => new Promise<Response>(() => undefined);
    const fetchFn = vi.fn((_url: RequestInfo | URL, init?: RequestInit) =>
      Promise.race([hanging(), new Promise<Response>((_, reject) => init?.signal?.addEventListener('abort', () => reject(init.signal!.reason)))]),
    );
    await useModelStore.getState().fetchModels({ baseUrl: 'https://api.test', fetchFn, timeoutMs: 50 });
    const state = useModelStore.getState();
    expect(state.isFromServer).toBe(false);
    expect(state.models.map((model) => model.id)).toEqual(BUILT_IN_MODELS.map((model) => model.id));
    expect(state.error).toMatch(/timed out|abort/i);
  });
});

describe('model selector', () => {
  it('groups by provider, dims an unavailable model and picks an available one', async () => {
    await fetchWith({});
    render(<ModelSelector />);
    fireEvent.click(screen.getByRole('button', { name: /Gemini 2.5 Pro/ }));
    const groups = screen.getAllByRole('group').map((group) => group.getAttribute('aria-label'));
    expect(groups).toEqual(['Google', 'Anthropic', 'OpenAI']);
    const unavailable = screen.getByRole('option', { name: /GPT Next/ });
    expect((unavailable as HTMLButtonElement).disabled).toBe(true);
    expect(unavailable.textContent).toContain('Coming soon');
    expect(screen.queryByText('Using cached models (offline)')).toBeNull();
    fireEvent.click(screen.getByRole('option', { name: /Claude Sonnet/ }));
    expect(useModelStore.getState().selectedModelId).toBe('claude-sonnet');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(screen.getByRole('button', { name: /Claude Sonnet/ })).toBeTruthy();
  });

  it('after a failed fetch shows the cached list with its note', async () => {
    await fetchWith({ faults: [{ path: '/v1/models', status: 500, json: {} }] });
    render(<ModelSelector />);
    fireEvent.click(screen.getByRole('button', { name: /Gemini 2.5 Pro/ }));
    expect(screen.getByText('Using cached models (offline)')).toBeTruthy();
    expect(screen.getByRole('option', { name: /Gemini 2.5 Pro/ }).getAttribute('aria-selected')).toBe('true');
  });

  it.each([
    ['down from the first', 0, 'ArrowDown', 1],
    ['down over an unavailable one', 1, 'ArrowDown', 3],
    ['down at the last available stays', 3, 'ArrowDown', 3],
    ['up over an unavailable one', 3, 'ArrowUp', 1],
    ['down from none goes to the first available', -1, 'ArrowDown', 0],
    ['Home', 3, 'Home', 0],
    ['End skips an unavailable last one', 0, 'End', 3],
  ] as const)('the arrows: %s', (_name, from, key, to) => {
    expect(nextOption([true, true, false, true, false], from, key)).toBe(to);
  });

  it('reads "Select model" for an empty list and the first name for an unknown selection', async () => {
    await fetchWith({ config: { models: [] } });
    const { unmount } = render(<ModelSelector />);
    expect(screen.getByRole('button', { name: /Select model/ })).toBeTruthy();
    unmount();
    useModelStore.setState({ models: [...BUILT_IN_MODELS], selectedModelId: 'gone' });
    render(<ModelSelector />);
    expect(screen.getByRole('button', { name: /Gemini 2.5 Pro/ })).toBeTruthy();
  });
});
