// The model choice in the top bar: the selected model's name, and a list of
// the models grouped by provider.

import { useEffect, useRef, useState } from 'react';
import { useModelStore, type Model } from '../stores/modelStore';
import { trackEvent } from '../services/analytics/telemetry';
import { CheckIcon, ChevronDownIcon, SpinnerIcon } from './icons';

export function groupByProvider(models: readonly Model[]): { provider: string; models: Model[] }[] {
  const groups: { provider: string; models: Model[] }[] = [];
  for (const model of models) {
    const provider = model.provider?.name ?? '';
    let group = groups.find((candidate) => candidate.provider === provider);
    if (!group) {
      group = { provider, models: [] };
      groups.push(group);
    }
    group.models.push(model);
  }
  return groups;
}

export function buttonLabel(models: readonly Model[], selectedId: string): string {
  const selected = models.find((model) => model.id === selectedId);
  if (selected) return selected.name;
  return models[0]?.name ?? 'Select model';
}

export function ModelSelector() {
  const models = useModelStore((s) => s.models);
  const selectedModelId = useModelStore((s) => s.selectedModelId);
  const isLoading = useModelStore((s) => s.isLoading);
  const error = useModelStore((s) => s.error);
  const setSelectedModel = useModelStore((s) => s.setSelectedModel);
  const [open, setOpen] = useState(false);
  const container = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (container.current && !container.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const toggle = () => {
    if (!open) trackEvent('Model Selector Opened');
    setOpen(!open);
  };

  const choose = (model: Model) => {
    if (!model.available) return;
    setSelectedModel(model.id);
    trackEvent('Model Selected', { model_id: model.id, model_name: model.name, provider: model.provider?.name ?? '' });
    setOpen(false);
  };

  return (
    <div className="relative" ref={container}>
      <button
        type="button"
        data-hint="model-selector"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={toggle}
        className="flex h-8 items-center gap-1.5 rounded-md px-2.5 text-sm font-medium text-foreground hover:bg-accent"
      >
        {isLoading ? <SpinnerIcon aria-label="Loading models" /> : <span>{buttonLabel(models, selectedModelId)}</span>}
        <ChevronDownIcon className={`transition-transform ${open ? 'rotate-180' : ''}`} />
      </button>
      {open && (
        <div
          role="listbox"
          aria-label="Models"
          className="absolute right-0 top-full z-50 mt-2 w-64 rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
        >
          {error !== null && <div className="px-2 py-1.5 text-xs text-muted-foreground">Using cached models (offline)</div>}
          {groupByProvider(models).map((group) => (
            <div key={group.provider} role="group" aria-label={group.provider}>
              <div className="px-2 pb-1 pt-2 text-xs font-medium text-muted-foreground">{group.provider}</div>
              {group.models.map((model) => {
                const selected = model.id === selectedModelId;
                return (
                  <button
                    key={model.id}
                    type="button"
                    role="option"
                    aria-selected={selected}
                    aria-disabled={!model.available}
                    disabled={!model.available}
                    onClick={() => choose(model)}
                    className={`flex w-full items-center justify-between rounded-md px-2 py-1.5 text-left text-sm ${
                      selected ? 'bg-accent' : 'hover:bg-accent'
                    } ${model.available ? '' : 'cursor-not-allowed opacity-50'}`}
                  >
                    <span className="flex flex-col">
                      <span>{model.name}</span>
                      {!model.available && <span className="text-xs text-muted-foreground">Coming soon</span>}
                    </span>
                    {selected && <CheckIcon />}
                  </button>
                );
              })}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
