// Controls shared by the settings sections, the walkthrough and the rule
// libraries page: the switch, a modal confirmation and a small modal frame.

import type { ReactNode } from 'react';
import { SpinnerIcon, XIcon } from './icons';
import { Dialog, DialogTitle } from './Dialog';

export interface SwitchProps {
  checked: boolean;
  onChange(next: boolean): void;
  disabled?: boolean;
  label: string;
  title?: string;
}

/** A button with the role switch: 44×24 track, 16 px knob that moves 20 px when on. */
export function Switch({ checked, onChange, disabled = false, label, title }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={title}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onChange(!checked);
      }}
      className={`relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors ${
        // The off track stands out from the page as a control must (3:1 and more).
        checked ? 'bg-foreground' : 'bg-muted-foreground'
      } ${disabled ? 'cursor-not-allowed opacity-50' : 'cursor-pointer'}`}
    >
      <span aria-hidden="true" className={`inline-block h-4 w-4 rounded-full bg-background shadow transition-transform ${checked ? 'translate-x-6' : 'translate-x-1'}`} />
    </button>
  );
}

export interface ModalProps {
  title: string;
  children: ReactNode;
  /** Called for the backdrop, Escape and the close button; absent while closing is not allowed. */
  onClose?: () => void;
  closeLabel?: string;
  width?: string;
}

export function Modal({ title, children, onClose, closeLabel = 'Close', width = 'max-w-md' }: ModalProps) {
  return (
    <Dialog
      title={title}
      titleInside
      onClose={onClose}
      overlayTestId="modal-backdrop"
      className={`fixed left-1/2 top-1/2 z-50 w-[calc(100%-2rem)] ${width} -translate-x-1/2 -translate-y-1/2 rounded-lg border border-border bg-card p-6 text-card-foreground shadow-lg`}
    >
      <div className="mb-4 flex items-center justify-between gap-4">
        <DialogTitle className="text-lg font-semibold">{title}</DialogTitle>
        <button
          type="button"
          aria-label={closeLabel}
          disabled={!onClose}
          onClick={() => onClose?.()}
          className="rounded-md p-1 text-muted-foreground hover:bg-accent hover:text-foreground disabled:opacity-50"
        >
          <XIcon />
        </button>
      </div>
      {children}
    </Dialog>
  );
}

export interface ConfirmDialogProps {
  title: string;
  text: ReactNode;
  confirmLabel: string;
  busyLabel?: string;
  busy: boolean;
  onConfirm(): void;
  onCancel(): void;
}

/** A confirmation whose buttons are disabled (and the confirm one spins) while its action runs. */
export function ConfirmDialog({ title, text, confirmLabel, busyLabel, busy, onConfirm, onCancel }: ConfirmDialogProps) {
  return (
    <Modal title={title} onClose={busy ? undefined : onCancel}>
      <p className="mb-6 text-sm text-muted-foreground">{text}</p>
      <div className="flex justify-end gap-2">
        <button type="button" disabled={busy} onClick={onCancel} className="rounded-md border border-border px-4 py-2 text-sm hover:bg-accent disabled:opacity-50">
          Cancel
        </button>
        <button
          type="button"
          disabled={busy}
          onClick={onConfirm}
          className="inline-flex items-center gap-2 rounded-md bg-destructive px-4 py-2 text-sm text-destructive-foreground hover:opacity-90 disabled:opacity-50"
        >
          {busy && <SpinnerIcon />}
          {busy && busyLabel ? busyLabel : confirmLabel}
        </button>
      </div>
    </Modal>
  );
}
