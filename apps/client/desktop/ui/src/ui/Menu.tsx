// The one drop-down menu of the interface, on Radix's menu primitive: it opens
// from its button by click, Enter, Space or ArrowDown, moves between items with
// the arrows, closes on Escape, a choice or a press outside, and gives focus
// back to its button.

import * as RadixMenu from '@radix-ui/react-dropdown-menu';
import { Fragment, useRef, type ReactNode } from 'react';
import { returnFocus } from './Dialog';

export interface MenuItem {
  label: string;
  onSelect(): void;
  destructive?: boolean;
  disabled?: boolean;
  /** A rule above the item, setting it apart from those before. */
  separatorBefore?: boolean;
}

export interface MenuProps {
  /** The button that opens the menu (rendered as is; it must be a button). */
  trigger: ReactNode;
  items: MenuItem[];
  onOpenChange?(open: boolean): void;
  align?: 'start' | 'end';
  /** A name for tests and styles of the menu's box. */
  contentProps?: Record<string, string>;
}

export function Menu({ trigger, items, onOpenChange, align = 'end', contentProps }: MenuProps) {
  const triggerRef = useRef<HTMLButtonElement>(null);
  const contentRef = useRef<HTMLDivElement>(null);
  return (
    <RadixMenu.Root modal={false} onOpenChange={onOpenChange}>
      <RadixMenu.Trigger asChild ref={triggerRef}>
        {trigger}
      </RadixMenu.Trigger>
      <RadixMenu.Portal>
        <RadixMenu.Content
          {...contentProps}
          ref={contentRef}
          align={align}
          sideOffset={4}
          collisionPadding={8}
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            // A choice that put the focus somewhere on purpose (a field it
            // opened) keeps it there; otherwise it goes back to the button.
            const active = document.activeElement;
            const inMenu = active instanceof Node && contentRef.current?.contains(active);
            if (active instanceof HTMLElement && !inMenu && active !== document.body && active.isConnected && active.tagName !== 'MAIN') return;
            returnFocus(triggerRef.current);
          }}
          // The menu is portalled out of the page but its events still travel
          // up the component tree: a choice must not reach the row it sits in.
          onClick={(event) => event.stopPropagation()}
          className="z-[70] min-w-32 rounded-md border border-border bg-popover p-1 text-sm text-popover-foreground shadow-lg"
        >
          {items.map((item) => (
            <Fragment key={item.label}>
              {item.separatorBefore && <RadixMenu.Separator className="my-1 h-px bg-border" />}
              <RadixMenu.Item
                disabled={item.disabled}
                onSelect={item.onSelect}
                className={`flex cursor-pointer select-none items-center rounded px-3 py-1.5 outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent data-[highlighted]:ring-1 data-[highlighted]:ring-inset data-[highlighted]:ring-ring ${item.destructive ? 'text-destructive' : ''}`}
              >
                {item.label}
              </RadixMenu.Item>
            </Fragment>
          ))}
        </RadixMenu.Content>
      </RadixMenu.Portal>
    </RadixMenu.Root>
  );
}
