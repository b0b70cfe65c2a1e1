// The one modal dialog of the interface, on Radix's dialog primitive: focus
// moves into it when it opens, Tab stays inside, Escape and a press outside
// close it (when closing is allowed), what lies behind is hidden from
// assistive technology and unreachable, and focus goes back to where it was.

import * as RadixDialog from '@radix-ui/react-dialog';
import { useState, type CSSProperties, type HTMLAttributes, type ReactNode } from 'react';

export interface DialogProps {
  /**
   * The dialog's accessible name. Unless `titleInside` (the children place a
   * `DialogTitle` with this text where their layout wants it), it is given to
   * assistive technology only.
   */
  title: string;
  titleInside?: boolean;
  /** Called for Escape and a press outside; absent while closing is not allowed. */
  onClose?: () => void;
  /** Classes of the dialog's box (its size, padding and look). */
  className: string;
  /** Classes of the layer behind it. */
  overlayClassName?: string;
  overlayTestId?: string;
  overlayStyle?: CSSProperties;
  /** More attributes of the dialog's box (its style, pointer handlers, test names). */
  contentProps?: HTMLAttributes<HTMLDivElement> & Record<`data-${string}`, string>;
  /** Where focus goes when the dialog opens; the first focusable element by default. */
  initialFocus?: () => HTMLElement | null;
  children: ReactNode;
}

export function Dialog({
  title,
  titleInside = false,
  onClose,
  className,
  overlayClassName = 'fixed inset-0 z-50 bg-black/50',
  overlayTestId,
  overlayStyle,
  contentProps,
  initialFocus,
  children,
}: DialogProps) {
  // What had the focus when the dialog was asked for (read while rendering,
  // before the page changes under it): the focus goes back there on close.
  const [opener] = useState(openerOf);
  return (
    <RadixDialog.Root
      open
      onOpenChange={(open) => {
        if (!open) onClose?.();
      }}
    >
      <RadixDialog.Portal>
        <RadixDialog.Overlay data-testid={overlayTestId} className={overlayClassName} style={overlayStyle} />
        <RadixDialog.Content
          {...contentProps}
          aria-describedby={undefined}
          className={className}
          onOpenAutoFocus={(event) => {
            const target = initialFocus?.();
            if (target) {
              event.preventDefault();
              target.focus();
            }
          }}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            returnFocus(opener);
          }}
          onEscapeKeyDown={(event) => {
            // A field inside that takes Escape for itself (an inline edit) keeps it.
            const target = event.target instanceof Element ? event.target : null;
            if (!onClose || target?.closest('[data-escape-own]')) event.preventDefault();
          }}
          onPointerDownOutside={(event) => {
            if (!onClose) event.preventDefault();
          }}
        >
          {!titleInside && <RadixDialog.Title className="sr-only">{title}</RadixDialog.Title>}
          {children}
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

/**
 * The element a dialog opening now was opened from: the focused one, or for
 * a choice in a menu (which closes as the dialog opens) the menu's button.
 */
function openerOf(): HTMLElement | null {
  if (typeof document === 'undefined') return null;
  const active = document.activeElement as HTMLElement | null;
  const menu = active?.closest('[role="menu"]');
  if (menu?.id) return document.querySelector<HTMLElement>(`[aria-controls="${menu.id.replace(/["\\]/g, '\\$&')}"]`) ?? active;
  return active;
}

/**
 * Gives the focus back to the element that opened a dialog or menu; when that
 * one is gone (the card it sat on was replaced), to the page's main region,
 * never to nothing.
 */
export function returnFocus(opener: HTMLElement | null) {
  if (opener && opener.isConnected && opener !== document.body && !opener.closest('[inert]')) {
    opener.focus();
    if (document.activeElement === opener) return;
  }
  document.querySelector<HTMLElement>('main')?.focus();
}

/** The visible heading of a dialog opened with `titleInside`. */
export const DialogTitle = RadixDialog.Title;
