// The reasoning models the user can pick and the current choice. Until the
// service's list arrives, or when it cannot be fetched, a built-in list of two
// models stands in. The choice is not kept across starts.

import { create } from 'zustand';
import { getApiConfig } from '../../config/apiConfig';
import { isPlainObject } from '../../lib/storage';

export interface ModelProvider {
  id: string;
  name: string;
}

export interface ModelCapabilities {
  vision: boolean;
  thinking: boolean;
  contextWindow: number;
}

export interface Model {
  id: string;
  name: string;
  provider: ModelProvider;
  available: boolean;
  description?: string;
  capabilities?: ModelCapabilities;
  [extra: string]: unknown;
}

export const DEFAULT_MODEL_ID = 'gemini-2.5-pro';
export const DEFAULT_PROVIDER_ID = 'gemini';

export const BUILT_IN_MODELS: readonly Model[] = Object.freeze([
  {
    id: 'gemini-2.5-pro',
    name: 'Gemini 2.5 Pro',
    provider: { id: 'gemini', name: 'Google' },
    available: true,
    description: 'Most capable Gemini model with extended thinking',
    capabilities: { vision: true, thinking: true, contextWindow: 1_000_000 },
  },
  {
    id: 'gemini-2.5-flash',
    name: 'Gemini 2.5 Flash',
    provider: { id: 'gemini', name: 'Google' },
    available: true,
    description: 'Fast and efficient for everyday tasks',
    capabilities: { vision: true, thinking: false, contextWindow: 1_000_000 },
  },
]);

export interface FetchModelsOptions {
  baseUrl?: string;
  fetchFn?: typeof fetch;
  timeoutMs?: number;
}

export interface ModelState {
  models: Model[];
  selectedModelId: string;
  isLoading: boolean;
  error: string | null;
  isFromServer: boolean;
  setSelectedModel(id: string): void;
  getSelectedModel(): Model | undefined;
  getProviderName(): string;
  getModelId(): string;
  fetchModels(options?: FetchModelsOptions): Promise<void>;
}

function capitalised(text: string): string {
  return text.length === 0 ? text : text[0].toUpperCase() + text.slice(1);
}

/** How long the model list may take before the built-in list stays. */
export const MODELS_TIMEOUT_MS = 10_000;

function nonEmptyText(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

/**
 * A model as the service sent it, with a text provider turned into {id, name};
 * null for a record the interface cannot show (an id or name that is not a
 * text, a provider that is neither a text nor {id, name} of texts).
 */
export function normaliseModel(record: Record<string, unknown>): Model | null {
  if (!nonEmptyText(record.id) || !nonEmptyText(record.name)) return null;
  let provider: ModelProvider;
  if (nonEmptyText(record.provider)) provider = { id: record.provider, name: capitalised(record.provider) };
  else if (isPlainObject(record.provider) && nonEmptyText(record.provider.id) && typeof record.provider.name === 'string')
    provider = { id: record.provider.id, name: record.provider.name };
  else return null;
  const description = typeof record.description === 'string' ? record.description : undefined;
  const caps = isPlainObject(record.capabilities) ? record.capabilities : undefined;
  const capabilities =
    caps && typeof caps.vision === 'boolean' && typeof caps.thinking === 'boolean' && typeof caps.contextWindow === 'number'
      ? { vision: caps.vision, thinking: caps.thinking, contextWindow: caps.contextWindow }
      : undefined;
  return { ...record, id: record.id, name: record.name, provider, description, capabilities, available: record.available !== false };
}

export function initialModelState(): Pick<ModelState, 'models' | 'selectedModelId' | 'isLoading' | 'error' | 'isFromServer'> {
  return {
    models: BUILT_IN_MODELS.map((model) => ({ ...model })),
    selectedModelId: DEFAULT_MODEL_ID,
    isLoading: false,
    error: null,
    isFromServer: false,
  };
}

export const useModelStore = create<ModelState>()((set, get) => ({
  ...initialModelState(),

  setSelectedModel(id) {
    const model = get().models.find((candidate) => candidate.id === id);
    if (model && model.available) set({ selectedModelId: id });
  },

  getSelectedModel() {
    const { models, selectedModelId } = get();
    return models.find((model) => model.id === selectedModelId);
  },

  getProviderName() {
    return get().getSelectedModel()?.provider?.id ?? DEFAULT_PROVIDER_ID;
  },

  getModelId() {
    return get().selectedModelId;
  },

  async fetchModels(options = {}) {
    set({ isLoading: true, error: null });
    try {
      const baseUrl = (options.baseUrl ?? getApiConfig().baseUrl).replace(/\/+$/, '');
      const fetchFn = options.fetchFn ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
      const response = await fetchFn(`${baseUrl}/v1/models`, {
        headers: { 'Content-Type': 'application/json' },
        signal: AbortSignal.timeout(options.timeoutMs ?? MODELS_TIMEOUT_MS),
      });
      if (!response.ok) throw new Error(`Failed to fetch models: ${response.status}`);
      const body: unknown = await response.json();
      if (!isPlainObject(body) || !Array.isArray(body.models)) throw new Error('Invalid response: models array missing');
      const models = body.models.flatMap((record) => {
        const model = isPlainObject(record) ? normaliseModel(record) : null;
        return model ? [model] : [];
      });
      if (body.models.length > 0 && models.length === 0) throw new Error('Invalid response: no readable model');
      const selectedModelId = typeof body.defaultModelId === 'string' && body.defaultModelId !== '' ? body.defaultModelId : (models[0]?.id ?? DEFAULT_MODEL_ID);
      set({ models, isLoading: false, isFromServer: true, selectedModelId });
      console.log('[ModelStore] Fetched', models.length, 'models from server');
    } catch (failure) {
      const message = failure instanceof Error && failure.message ? failure.message : 'Unknown error';
      set({ isLoading: false, error: message, isFromServer: false });
      console.warn('[ModelStore] Failed to fetch models, using fallback:', message);
    }
  },
}));
