import { useState } from 'react';
import { SpinnerIcon } from '../../ui/icons';
import { Modal } from '../../ui/controls';
import { MIN_CONTENT, type Ruleset } from './ruleset';

export interface RulesetFields {
  title: string;
  description: string | null;
  content: string;
}

export function RulesetModal({ editing, onSave, onClose }: { editing: Ruleset | null; onSave(fields: RulesetFields): Promise<void>; onClose(): void }) {
  const [title, setTitle] = useState(editing?.title ?? '');
  const [description, setDescription] = useState(editing?.description ?? '');
  const [content, setContent] = useState(editing?.content ?? '');
  const [saving, setSaving] = useState(false);
  const [failed, setFailed] = useState(false);

  const length = content.trim().length;
  const ready = title.trim() !== '' && length >= MIN_CONTENT;

  const save = async () => {
    if (!ready || saving) return;
    setSaving(true);
    setFailed(false);
    try {
      await onSave({ title: title.trim(), description: description.trim() || null, content: content.trim() });
    } catch {
      setFailed(true);
      setSaving(false);
    }
  };

  const field = 'w-full rounded-md border border-input bg-background px-3 py-2 text-sm disabled:opacity-50';
  return (
    <Modal title={editing ? 'Edit Ruleset' : 'Create Ruleset'} onClose={saving ? undefined : onClose} closeLabel="Close modal" width="max-w-xl">
      {failed && (
        <p role="alert" className="mb-3 rounded-md border border-destructive/50 bg-destructive/10 p-2 text-sm text-destructive">
          Failed to save ruleset
        </p>
      )}
      <form
        onSubmit={(event) => {
          event.preventDefault();
          void save();
        }}
        className="flex flex-col gap-3"
      >
        <label className="flex flex-col gap-1 text-sm">
          Title
          <input required disabled={saving} value={title} onChange={(e) => setTitle(e.target.value)} placeholder="e.g., Code Style Guidelines" className={field} />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          Description
          <input disabled={saving} value={description} onChange={(e) => setDescription(e.target.value)} placeholder="Brief description" className={field} />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          Content
          <textarea required disabled={saving} rows={12} value={content} onChange={(e) => setContent(e.target.value)} placeholder="Enter instructions..." className={field} />
        </label>
        {length > 0 && length < MIN_CONTENT && (
          <p className="text-xs text-muted-foreground">{MIN_CONTENT - length} more characters needed — rulesets need enough detail to be matched effectively</p>
        )}
        <div className="flex justify-end gap-2">
          <button type="button" disabled={saving} onClick={onClose} className="rounded-md border border-border px-4 py-2 text-sm hover:bg-accent disabled:opacity-50">
            Cancel
          </button>
          <button
            type="submit"
            disabled={!ready || saving}
            className="inline-flex items-center gap-2 rounded-md bg-primary px-4 py-2 text-sm text-primary-foreground disabled:opacity-50"
          >
            {saving && <SpinnerIcon />}
            {saving ? 'Saving...' : editing ? 'Save' : 'Create'}
          </button>
        </div>
      </form>
    </Modal>
  );
}
