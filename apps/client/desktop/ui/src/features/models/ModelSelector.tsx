// The model choice in the top bar: the selected model's name, and a list of
// the models grouped by provider.

import * as Popover from '@radix-ui/react-popover';
import { useRef, useState, type KeyboardEvent } from 'react';
import { useModelStore, type Model } from './modelStore';
import { trackEvent } from '../../services/analytics/telemetry';
import { CheckIcon, ChevronDownIcon, SpinnerIcon } from '../../ui/icons';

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

/** The option the arrows land on from `from`, skipping unavailable ones; `from` itself when none. */
export function nextOption(available: readonly boolean[], from: number, key: 'ArrowDown' | 'ArrowUp' | 'Home' | 'End'): number {
  const order = available.map((_, i) => i);
  const candidates = key === 'Home' ? order : key === 'End' ? [...order].reverse() : key === 'ArrowDown' ? order.filter((i) => i > from) : order.filter((i) => i < from).reverse();
  return candidates.find((i) => available[i]) ?? from;
}

export function ModelSelector() {
  const models = useModelStore((s) => s.models);
  const selectedModelId = useModelStore((s) => s.selectedModelId);
  const isLoading = useModelStore((s) => s.isLoading);
  const error = useModelStore((s) => s.error);
  const setSelectedModel = useModelStore((s) => s.setSelectedModel);
  const [open, setOpen] = useState(false);
  const list = useRef<HTMLDivElement>(null);

  const changeOpen = (next: boolean) => {
    if (next && !open) trackEvent('Model Selector Opened');
    setOpen(next);
  };

  const choose = (model: Model) => {
    if (!model.available) return;
    setSelectedModel(model.id);
    trackEvent('Model Selected', { model_id: model.id, model_name: model.name, provider: model.provider?.name ?? '' });
    setOpen(false);
  };

  const options = () => [...(list.current?.querySelectorAll<HTMLButtonElement>('[role="option"]') ?? [])];
  // The arrows, Home and End move between the models that can be chosen.
  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp' && event.key !== 'Home' && event.key !== 'End') return;
    event.preventDefault();
    const all = options();
    const from = all.indexOf(document.activeElement as HTMLButtonElement);
    const to = nextOption(
      all.map((option) => !option.disabled),
      from,
      event.key,
    );
    all[to]?.focus();
  };

  return (
    <Popover.Root open={open} onOpenChange={changeOpen}>
      <Popover.Trigger asChild>
        <button
          type="button"
          data-hint="model-selector"
          aria-haspopup="listbox"
          className="flex h-8 items-center gap-1.5 rounded-md px-2.5 text-sm font-medium text-foreground hover:bg-accent"
        >
          {isLoading ? <SpinnerIcon aria-label="Loading models" /> : <span>{buttonLabel(models, selectedModelId)}</span>}
          <ChevronDownIcon className={`transition-transform ${open ? 'rotate-180' : ''}`} />
        </button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          aria-label="Choose a model"
          align="end"
          sideOffset={8}
          collisionPadding={8}
          className="z-50 w-64 rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg"
          onOpenAutoFocus={(event) => {
            // The chosen model takes the focus, else the first one that can be chosen.
            event.preventDefault();
            const all = options();
            (all.find((option) => option.getAttribute('aria-selected') === 'true' && !option.disabled) ?? all.find((option) => !option.disabled))?.focus();
          }}
        >
          <div ref={list} role="listbox" aria-label="Models" tabIndex={-1} onKeyDown={onListKey}>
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
                      tabIndex={-1}
                      onClick={() => choose(model)}
                      className={`flex w-full items-center justify-between rounded-md px-2 py-1.5 text-left text-sm focus-visible:bg-accent ${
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
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
