// /v1/models: the list of reasoning models.
export const DEFAULT_MODELS = [
  {
    id: 'gemini-2.5-pro',
    name: 'Gemini 2.5 Pro',
    provider: { id: 'gemini', name: 'Google' },
    available: true,
    description: 'Most capable Gemini model with extended thinking',
    capabilities: { vision: true, thinking: true, contextWindow: 1000000 },
  },
  {
    id: 'gemini-2.5-flash',
    name: 'Gemini 2.5 Flash',
    provider: { id: 'gemini', name: 'Google' },
    available: true,
    description: 'Fast and efficient for everyday tasks',
    capabilities: { vision: true, thinking: false, contextWindow: 1000000 },
  },
  {
    id: 'claude-sonnet',
    name: 'Claude Sonnet',
    provider: 'anthropic',
    description: 'Balanced reasoning',
    capabilities: { vision: true, thinking: true, contextWindow: 200000 },
  },
  {
    id: 'gpt-next',
    name: 'GPT Next',
    provider: { id: 'openai', name: 'OpenAI' },
    available: false,
    description: 'Not released yet',
  },
];

export function modelRoutes() {
  return [
    {
      method: 'GET',
      path: '/v1/models',
      handle({ state }) {
        const json = { models: state.config.models };
        if (state.config.defaultModelId) json.defaultModelId = state.config.defaultModelId;
        return { status: 200, json };
      },
    },
  ];
}
