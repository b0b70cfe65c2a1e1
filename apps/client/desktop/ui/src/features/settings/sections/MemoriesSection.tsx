import { useEffect, useMemo, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { invoke, isDesktop } from '../../../bridge/native';
import { SpinnerIcon, FileGlyph, TrashGlyph } from '../../../ui/icons';
import { useSourceIcons } from '../../../lib/sourceIcons';
import { useMemories } from '../useMemories';
import { trackEvent } from '../../../services/analytics/telemetry';
import { ConfirmDialog } from '../../../ui/controls';
import { decodedPath, displayPath, formatAge, formatSize, groupMemories, memoryLabel, type Memory } from '../memories';

/** True while the retrieval service ranks memories with the generated stand-in model. Asked again
 *  whenever a load ends, since loading the memories is what starts the service. */
function useStandInModel(isLoading: boolean): boolean {
  const [standIn, setStandIn] = useState(false);
  useEffect(() => {
    if (isLoading || !isDesktop()) return;
    let live = true;
    invoke<{ sidecar?: { model?: string } }>('tessel_sidecar_status')
      .then((status) => live && setStandIn(status.sidecar?.model === 'stand-in'))
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [isLoading]);
  return standIn;
}

function StandInModelNote() {
  return (
    <p role="note" data-testid="stand-in-model-note" className="mb-3 rounded-md border border-border px-3 py-2 text-xs text-muted-foreground">
      Memories are ranked by a generated stand-in model built from the WordNet dictionary, not a trained sentence model: they are matched by the words they share with a question
      and by related words only where the dictionary links them. The README section &ldquo;A real sentence model&rdquo; says how to install one.
    </p>
  );
}

export function MemoriesSection() {
  const { memories, isLoading, error, deleteMemory, wipeAllMemories, refresh } = useMemories();
  const standIn = useStandInModel(isLoading);
  const { resolveIcon } = useSourceIcons();
  const [filter, setFilter] = useState<string | null>(null);
  const [pendingDelete, setPendingDelete] = useState<Memory | null>(null);
  const [wipeOpen, setWipeOpen] = useState(false);
  const [busy, setBusy] = useState(false);

  const groups = useMemo(() => groupMemories(memories), [memories]);
  const iconOf = (memory: Memory) => resolveIcon(memory.appName, memory.bundleId, memory.sourceType, memory.sourcePath);
  const shown = filter === null ? memories : memories.filter((memory) => memoryLabel(memory).toLowerCase() === filter);

  const choose = (key: string | null) => {
    const next = key === null || key === filter ? null : key;
    setFilter(next);
    const group = groups.find((candidate) => candidate.key === next);
    trackEvent('Memories Filter Changed', { filter: next ?? 'all', filtered_count: group ? group.count : memories.length });
  };

  const confirmDelete = async () => {
    const memory = pendingDelete;
    if (!memory || busy) return;
    setBusy(true);
    try {
      await deleteMemory(memory.id);
      trackEvent('Memory Deleted', { memory_id: memory.id, source_type: memory.sourceType || 'unknown', app_name: memoryLabel(memory) || 'unknown' });
    } catch {
      /* shown as the hook's error */
    } finally {
      setBusy(false);
      setPendingDelete(null);
    }
  };

  const confirmWipe = async () => {
    if (busy) return;
    setBusy(true);
    const total = memories.length;
    try {
      await wipeAllMemories();
      trackEvent('Memories Wipe All Confirmed', { total_count: total });
    } catch {
      /* shown as the hook's error */
    } finally {
      setBusy(false);
      setWipeOpen(false);
    }
  };

  if (memories.length === 0 && isLoading)
    return (
      <div className="flex items-center gap-2 py-8 text-sm text-muted-foreground">
        <SpinnerIcon /> Loading memories…
      </div>
    );
  if (memories.length === 0 && error)
    return (
      <div className="py-8 text-sm">
        <p className="text-destructive">{error}</p>
        <button
          type="button"
          onClick={() => {
            trackEvent('Memories Retry');
            void refresh();
          }}
          className="mt-2 rounded-md border border-border px-3 py-1.5 hover:bg-accent"
        >
          Retry
        </button>
      </div>
    );
  if (memories.length === 0)
    return (
      <div className="py-8 text-center">
        {standIn && <StandInModelNote />}
        <h3 className="text-sm font-medium">No memories yet</h3>
        <p className="text-sm text-muted-foreground">Ingested content will appear here once the system indexes your data.</p>
      </div>
    );

  const chip = (active: boolean) =>
    `inline-flex items-center gap-1.5 rounded-full border px-3 py-1 text-xs ${active ? 'border-foreground bg-foreground text-background' : 'border-border hover:bg-accent'}`;

  return (
    <div className="py-2">
      {standIn && <StandInModelNote />}
      <div className="flex flex-wrap gap-2 pb-3" role="group" aria-label="Memory sources">
        <button type="button" aria-pressed={filter === null} className={chip(filter === null)} onClick={() => choose(null)}>
          All <span>{memories.length}</span>
        </button>
        {groups.map((group) => {
          const icon = iconOf(group.first);
          return (
            <button key={group.key} type="button" aria-pressed={filter === group.key} className={chip(filter === group.key)} onClick={() => choose(group.key)}>
              {icon ? <img src={icon} alt="" className="h-3.5 w-3.5 rounded-sm" /> : <FileGlyph size={12} />}
              {group.label} <span>{group.count}</span>
            </button>
          );
        })}
      </div>
      <div className="flex items-center justify-between pb-2">
        <span className="text-sm text-muted-foreground" data-testid="memory-count">
          {shown.length} {shown.length === 1 ? 'item' : 'items'}
        </span>
        <button
          type="button"
          disabled={busy || memories.length === 0}
          onClick={() => setWipeOpen(true)}
          className="rounded-md bg-destructive px-3 py-1.5 text-sm text-destructive-foreground hover:opacity-90 disabled:opacity-50"
        >
          Wipe all
        </button>
      </div>
      {error && (
        <p role="alert" className="pb-2 text-sm text-destructive">
          {error}
        </p>
      )}
      {shown.length === 0 ? (
        <p className="py-6 text-center text-sm text-muted-foreground">No items match this filter.</p>
      ) : (
        <MemoryList memories={shown} iconOf={iconOf} onDelete={setPendingDelete} />
      )}
      {pendingDelete && (
        <ConfirmDialog
          title="Delete memory"
          text="This will permanently remove this item from the index. This action cannot be undone."
          confirmLabel="Delete"
          busy={busy}
          onConfirm={() => void confirmDelete()}
          onCancel={() => {
            trackEvent('Memory Delete Cancelled');
            setPendingDelete(null);
          }}
        />
      )}
      {wipeOpen && (
        <ConfirmDialog
          title="Wipe all memories?"
          text="This will delete everything Kestrin has learned from your browsing and apps. Your rulesets and custom instructions won't be affected. You can't undo this."
          confirmLabel="Wipe all"
          busy={busy}
          onConfirm={() => void confirmWipe()}
          onCancel={() => {
            trackEvent('Memories Wipe All Cancelled');
            setWipeOpen(false);
          }}
        />
      )}
    </div>
  );
}

/** Height of one row as drawn (two lines of text and padding); rows are measured once shown. */
const ROW_ESTIMATE = 57;

/**
 * The memories, however many: only the rows in view (and a few around them)
 * are in the page, placed where the whole list would put them.
 */
function MemoryList({ memories, iconOf, onDelete }: { memories: Memory[]; iconOf(memory: Memory): string | null | undefined; onDelete(memory: Memory): void }) {
  const scroller = useRef<HTMLDivElement>(null);
  const rows = useVirtualizer({
    count: memories.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    overscan: 8,
    getItemKey: (index) => memories[index].id,
    // Before the first measurement (and where there is no layout) assume a
    // window's worth of rows.
    initialRect: { width: 640, height: 480 },
  });
  return (
    <div ref={scroller} data-testid="memory-list" className="max-h-[55vh] overflow-y-auto rounded-lg border border-border">
      <ul className="relative" style={{ height: rows.getTotalSize() }}>
        {rows.getVirtualItems().map((row) => {
          const memory = memories[row.index];
          const icon = iconOf(memory);
          const path = displayPath(memory.sourcePath);
          return (
            <li
              key={row.key}
              ref={rows.measureElement}
              data-index={row.index}
              aria-setsize={memories.length}
              aria-posinset={row.index + 1}
              data-testid="memory-row"
              className="group absolute inset-x-0 top-0 flex items-center gap-3 border-b border-border px-3 py-2 last:border-b-0"
              style={{ transform: `translateY(${row.start}px)` }}
            >
              {icon ? <img src={icon} alt="" className="h-5 w-5 rounded" /> : <FileGlyph size={18} className="text-muted-foreground" />}
              <div className="min-w-0 flex-1">
                <div className="truncate text-sm" title={decodedPath(memory.sourcePath)}>
                  {path}
                </div>
                <div className="flex items-center gap-1 text-xs text-muted-foreground">
                  <span className="rounded bg-muted px-1.5">{memoryLabel(memory)}</span>
                  {memory.chunkCount > 0 && (
                    <span>
                      {memory.chunkCount} {memory.chunkCount === 1 ? 'chunk' : 'chunks'}
                    </span>
                  )}
                  {memory.contentSize != null && <span>· {formatSize(memory.contentSize)}</span>}
                  {memory.ingestedAt && <span>· {formatAge(memory.ingestedAt)}</span>}
                </div>
              </div>
              {/* Shown on hover, and whenever the keyboard reaches it. */}
              <button
                type="button"
                aria-label={`Delete: ${path}`}
                onClick={() => onDelete(memory)}
                className="rounded-md p-1 text-muted-foreground opacity-0 hover:bg-accent hover:text-destructive focus-visible:opacity-100 group-hover:opacity-100"
              >
                <TrashGlyph size={14} />
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
