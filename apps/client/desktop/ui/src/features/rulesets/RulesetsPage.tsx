// The rule libraries of the local workspace ("Rulesets").

import { useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { ArrowLeftIcon, SpinnerIcon, XIcon, BookGlyph, CheckGlyph, ClockGlyph, DotsGlyph, PlusGlyph } from '../../ui/icons';
import { CURRENT_SESSION_KEY } from '../chat';
import { guardedStorage } from '../../lib/storage';
import { RulesetModal, type RulesetFields } from './RulesetModal';
import { relativeTime, type Ruleset } from './ruleset';
import { useRulesets } from './useRulesets';
import { trackEvent } from '../../services/analytics/telemetry';
import { showToast } from '../../stores/toastStore';
import { ConfirmDialog, Modal } from '../../ui/controls';
import { Menu } from '../../ui/Menu';

const WELCOMED_KEY = 'kestrin:rulesets_welcomed';
// Only a list that could not be read replaces the list with the error card;
// a failed change keeps the list (the dialog or a toast reports it).
const LIST_FAILURES = new Set(['Failed to load rulesets', 'Failed to search rulesets']);

function welcomed(): boolean {
  try {
    return window.localStorage.getItem(WELCOMED_KEY) === 'true';
  } catch {
    return true;
  }
}

function ActionsMenu({ onEdit, onShare, onDelete }: { onEdit(): void; onShare(): void; onDelete(): void }) {
  return (
    <Menu
      trigger={
        <button type="button" aria-label="Ruleset actions" className="rounded-md p-1.5 text-muted-foreground hover:bg-accent">
          <DotsGlyph />
        </button>
      }
      items={[
        { label: 'Edit', onSelect: onEdit },
        { label: 'Share', onSelect: onShare },
        { label: 'Delete', onSelect: onDelete, destructive: true, separatorBefore: true },
      ]}
    />
  );
}

export default function RulesetsPage() {
  const navigate = useNavigate();
  const { rulesets, isLoading, error, create, update, delete: remove, search, clearSearch, refresh } = useRulesets();
  const [query, setQuery] = useState('');
  const [dialog, setDialog] = useState<{ editing: Ruleset | null } | null>(null);
  const [sharing, setSharing] = useState<Ruleset | null>(null);
  const [deleting, setDeleting] = useState<Ruleset | null>(null);
  const [deleteRunning, setDeleteRunning] = useState(false);
  const [toggling, setToggling] = useState<Set<string>>(new Set());
  const [showWelcome, setShowWelcome] = useState(() => !welcomed());
  const [welcomeFading, setWelcomeFading] = useState(false);
  const togglingRef = useRef(new Set<string>());
  const firstQuery = useRef(true);

  const total = rulesets.length;
  const active = rulesets.filter((ruleset) => ruleset.is_active).length;

  useEffect(() => {
    if (isLoading || (error && LIST_FAILURES.has(error))) return;
    trackEvent('Rulesets Page Viewed', { total_count: total, active_count: active });
  }, [isLoading, error, total, active]);

  const shownCount = useRef(0);
  shownCount.current = total;
  useEffect(() => {
    if (firstQuery.current) {
      firstQuery.current = false;
      return;
    }
    const trimmed = query.trim();
    if (trimmed) {
      search(trimmed);
      const timer = setTimeout(() => trackEvent('Rulesets Searched', { query_length: trimmed.length, result_count: shownCount.current }), 500);
      return () => clearTimeout(timer);
    }
    clearSearch();
    // Only a change of the trimmed text counts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [query.trim()]);

  const goBack = () => {
    navigate('/');
    let sessionId: string | null = null;
    try {
      sessionId = window.sessionStorage.getItem(CURRENT_SESSION_KEY);
    } catch {
      sessionId = null;
    }
    if (sessionId) setTimeout(() => window.dispatchEvent(new CustomEvent('canvas:load-session', { detail: { sessionId } })), 100);
  };

  const openNew = () => {
    trackEvent('Ruleset Create Modal Opened');
    setDialog({ editing: null });
  };

  const toggle = async (ruleset: Ruleset) => {
    if (togglingRef.current.has(ruleset.id)) return;
    togglingRef.current.add(ruleset.id);
    setToggling(new Set(togglingRef.current));
    try {
      await update(ruleset.id, ruleset.title, ruleset.description, ruleset.content, !ruleset.is_active);
      trackEvent('Ruleset Toggled Active', { ruleset_id: ruleset.id, new_state: ruleset.is_active ? 'inactive' : 'active' });
    } catch {
      trackEvent('Ruleset Toggle Failed', { ruleset_id: ruleset.id, error_message: 'Unknown error' });
      showToast('Failed to update ruleset', { description: 'An unexpected error occurred', kind: 'error' });
    } finally {
      togglingRef.current.delete(ruleset.id);
      setToggling(new Set(togglingRef.current));
    }
  };

  const save = async (fields: RulesetFields) => {
    const editing = dialog?.editing ?? null;
    if (!editing) {
      try {
        await create(fields.title, fields.description, fields.content);
      } catch (failure) {
        trackEvent('Ruleset Create Failed', { error_message: 'Unknown error' });
        throw failure;
      }
      trackEvent('Ruleset Created', { title_length: fields.title.length, content_length: fields.content.length, has_description: fields.description !== null });
    } else {
      try {
        await update(editing.id, fields.title, fields.description, fields.content, editing.is_active);
      } catch (failure) {
        trackEvent('Ruleset Update Failed', { ruleset_id: editing.id, error_message: 'Unknown error' });
        throw failure;
      }
      const changed = [
        fields.title !== editing.title && 'title',
        fields.description !== editing.description && 'description',
        fields.content !== editing.content && 'content',
      ].filter(Boolean);
      trackEvent('Ruleset Updated', { ruleset_id: editing.id, fields_changed: changed.join(',') });
    }
    setDialog(null);
  };

  const confirmDelete = async () => {
    const target = deleting;
    if (!target || deleteRunning) return;
    setDeleteRunning(true);
    try {
      await remove(target.id);
      trackEvent('Ruleset Delete Confirmed', { ruleset_id: target.id });
    } catch {
      trackEvent('Ruleset Delete Failed', { ruleset_id: target.id, error_message: 'Unknown error' });
      showToast('Failed to delete ruleset', { description: 'An unexpected error occurred', kind: 'error' });
    } finally {
      setDeleteRunning(false);
      setDeleting(null);
    }
  };

  let body;
  if (isLoading)
    body = (
      <div className="rounded-lg border border-border p-8 text-center">
        <SpinnerIcon className="mx-auto mb-2" />
        <p className="text-sm font-medium">Loading rulesets...</p>
        <p className="text-sm text-muted-foreground">Please wait while we fetch your rulesets</p>
      </div>
    );
  else if (error && LIST_FAILURES.has(error))
    body = (
      <div className="rounded-lg border border-destructive/50 p-8 text-center">
        <p className="text-sm font-medium">Failed to load rulesets</p>
        <p className="text-sm text-muted-foreground">{error}</p>
        <button
          type="button"
          onClick={() => {
            trackEvent('Rulesets Error Retry');
            void refresh();
          }}
          className="mt-3 rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent"
        >
          Retry
        </button>
      </div>
    );
  else if (rulesets.length === 0)
    body = query.trim() ? (
      <div className="rounded-lg border border-border p-8 text-center">
        <p className="text-sm font-medium">No matches found</p>
        <p className="text-sm text-muted-foreground">Try adjusting your search terms</p>
      </div>
    ) : (
      <div className="rounded-lg border border-border p-8 text-center">
        <p className="text-sm font-medium">No rulesets yet</p>
        <p className="text-sm text-muted-foreground">Create your first ruleset to guide AI behavior</p>
        <button type="button" onClick={openNew} className="mt-3 rounded-md bg-primary px-3 py-1.5 text-sm text-primary-foreground">
          Create
        </button>
      </div>
    );
  else
    body = (
      <ul className="flex flex-col gap-2">
        {rulesets.map((ruleset) => {
          const busy = toggling.has(ruleset.id);
          return (
            <li
              key={ruleset.id}
              data-testid="ruleset-card"
              className={`flex items-center gap-3 rounded-lg border border-border p-3 ${ruleset.is_active ? '' : 'border-dashed bg-muted/40'}`}
            >
              <button
                type="button"
                role="checkbox"
                aria-checked={ruleset.is_active}
                aria-label={`${ruleset.is_active ? 'Deactivate' : 'Activate'} ${ruleset.title}`}
                onClick={() => void toggle(ruleset)}
                className={`flex h-5 w-5 shrink-0 items-center justify-center rounded-full border ${ruleset.is_active ? 'border-foreground bg-foreground text-background' : 'border-muted-foreground'}`}
              >
                {busy ? <SpinnerIcon width={12} height={12} /> : ruleset.is_active && <CheckGlyph size={12} />}
              </button>
              <div className="min-w-0 flex-1">
                <p className="truncate text-sm font-medium">{ruleset.title}</p>
                {ruleset.description && <p className="truncate text-xs text-muted-foreground">{ruleset.description}</p>}
              </div>
              <span className="flex shrink-0 items-center gap-1 text-xs text-muted-foreground">
                <ClockGlyph size={12} />
                {relativeTime(ruleset.updated_at)}
              </span>
              <ActionsMenu
                onEdit={() => {
                  trackEvent('Ruleset Edit Modal Opened', { ruleset_id: ruleset.id });
                  setDialog({ editing: ruleset });
                }}
                onShare={() => {
                  trackEvent('Ruleset Share Modal Opened', { ruleset_id: ruleset.id });
                  setSharing(ruleset);
                }}
                onDelete={() => setDeleting(ruleset)}
              />
            </li>
          );
        })}
      </ul>
    );

  return (
    <div className="mx-auto max-w-3xl px-6 py-6 pl-40">
      <header className="mb-6 flex items-start gap-3">
        <button type="button" aria-label="Go back" onClick={goBack} className="mt-1 rounded-md p-2 text-muted-foreground hover:bg-accent hover:text-foreground">
          <ArrowLeftIcon />
        </button>
        <div className="flex-1">
          <h1 className="flex items-center gap-2 text-2xl font-semibold">
            <BookGlyph size={22} />
            Rulesets
          </h1>
          <p className="text-sm text-muted-foreground">Manage AI instructions and guidelines</p>
        </div>
        <button
          type="button"
          disabled={isLoading}
          onClick={openNew}
          className="inline-flex items-center gap-1 rounded-md bg-primary px-3 py-1.5 text-sm text-primary-foreground disabled:opacity-50"
        >
          <PlusGlyph size={14} />
          New
        </button>
      </header>
      {showWelcome && (
        <div className={`relative mb-4 rounded-lg border border-border bg-muted/40 p-4 transition-opacity duration-300 ${welcomeFading ? 'opacity-0' : 'opacity-100'}`}>
          <button
            type="button"
            aria-label="Dismiss"
            onClick={() => {
              guardedStorage().setItem(WELCOMED_KEY, 'true');
              trackEvent('Rulesets Welcome Dismissed');
              setWelcomeFading(true);
              setTimeout(() => setShowWelcome(false), 300);
            }}
            className="absolute right-2 top-2 rounded-md p-1 text-muted-foreground hover:bg-accent"
          >
            <XIcon />
          </button>
          <h2 className="text-sm font-semibold">Rulesets shape every AI response</h2>
          <p className="mt-1 text-sm text-muted-foreground">
            Write the rules once — Kestrin applies them to every conversation automatically. Think coding standards, compliance policies, or how you want answers formatted.
          </p>
          <div className="mt-3 flex flex-wrap gap-2 text-xs">
            {['Compliance & standards', 'Tone, format & style', 'Domain best practices'].map((tag) => (
              <span key={tag} className="rounded-full bg-background px-2 py-0.5">
                {tag}
              </span>
            ))}
          </div>
        </div>
      )}
      <div className="mb-3 flex items-center justify-between gap-4">
        <span className="text-sm text-muted-foreground" data-testid="ruleset-counts">
          {total} total · {active} active
        </span>
        <input
          type="search"
          value={query}
          onChange={(event) => setQuery(event.target.value)}
          placeholder="Search..."
          aria-label="Search rulesets"
          className="w-56 rounded-md border border-input bg-background px-3 py-1.5 text-sm"
        />
      </div>
      {body}
      {dialog && <RulesetModal key={dialog.editing?.id ?? 'new'} editing={dialog.editing} onSave={save} onClose={() => setDialog(null)} />}
      {sharing && (
        <Modal title="Share Ruleset" onClose={() => setSharing(null)}>
          <p className="text-sm text-muted-foreground">Share your Rulesets to improve outputs and AI quality.</p>
          <p className="mt-2 text-sm">Coming soon.</p>
        </Modal>
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete Ruleset"
          text={`Delete "${deleting.title}"? This cannot be undone.`}
          confirmLabel="Delete"
          busyLabel="Deleting..."
          busy={deleteRunning}
          onConfirm={() => void confirmDelete()}
          onCancel={() => {
            trackEvent('Ruleset Delete Cancelled');
            setDeleting(null);
          }}
        />
      )}
    </div>
  );
}
