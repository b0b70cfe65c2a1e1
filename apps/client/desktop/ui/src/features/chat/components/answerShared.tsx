// What the answer components share: the props every renderer takes, the
// spacing tables, readers of untyped props, the card and the title.

import type { ReactNode } from 'react';
import { RenderedText } from './Markdown';

export type AnyProps = Record<string, unknown>;
export interface ComponentProps extends AnyProps {
  onAction?: (action: string) => void;
}

export const SPACING: Record<string, string> = { none: '0', xs: '0.5rem', sm: '1rem', md: '1.5rem', lg: '2.5rem', xl: '3.5rem', '2xl': '5rem' };
export const SECTION_SPACING: Record<string, string> = { ...SPACING, lg: '2rem', xl: '3rem', '2xl': '4rem' };
export const PADDING: Record<string, string> = { none: 'p-0', sm: 'p-3', md: 'p-6', lg: 'p-8', xl: 'p-12' };

export function spacingOf(value: unknown, table: Record<string, string> = SPACING): string {
  return table[String(value)] ?? table.md;
}

export const list = <T,>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
export const text = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined);

export function Card({ spacing, className = '', children, ...rest }: { spacing: unknown; className?: string; children: ReactNode } & AnyProps) {
  return (
    <div className={`rounded-lg border bg-card text-card-foreground ${className}`} style={{ marginBottom: spacingOf(spacing) }} {...rest}>
      {children}
    </div>
  );
}

export function Title({ value }: { value: unknown }) {
  if (!text(value)) return null;
  return (
    <h3 className="mb-3 text-lg font-semibold">
      <RenderedText text={value} />
    </h3>
  );
}

export const INTENT_TEXT: Record<string, string> = {
  default: '',
  info: 'text-highlight',
  success: 'text-success',
  warning: 'text-warning',
  destructive: 'text-destructive',
};
