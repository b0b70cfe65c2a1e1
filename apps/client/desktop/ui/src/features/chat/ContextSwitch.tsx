// The top bar's switch between answers with the user's context and answers
// from the model alone. The context manager hears every change.

import { getContextModeStore } from './session/contextReview';
import { trackEvent } from '../../services/analytics/telemetry';
import { useRetrievalWarmup } from './retrieval/RetrievalWarmup';

export function ContextSwitch() {
  const enabled = getContextModeStore()((store) => store.enabled);
  const warmup = useRetrievalWarmup();
  return (
    <button
      type="button"
      data-hint="context-toggle"
      aria-label={enabled ? 'Context mode enabled' : 'LLM only mode'}
      aria-pressed={enabled}
      onClick={() => {
        const next = !enabled;
        getContextModeStore().getState().setEnabled(next);
        trackEvent('Context Toggle Changed', { enabled: next });
        if (next) warmup?.onInputActivity();
      }}
      className="flex h-9 items-center gap-2 rounded-md px-2 text-sm text-muted-foreground hover:bg-accent hover:text-foreground"
    >
      <span>{enabled ? 'Context' : 'LLM Only'}</span>
      <span className={`relative inline-flex h-4 w-7 items-center rounded-full transition-colors ${enabled ? 'bg-primary' : 'bg-muted-foreground'}`} aria-hidden="true">
        <span className={`inline-block h-3 w-3 rounded-full bg-background shadow transition-transform ${enabled ? 'translate-x-3.5' : 'translate-x-0.5'}`} />
      </span>
    </button>
  );
}
