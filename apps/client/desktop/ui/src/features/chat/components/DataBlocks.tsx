// The answer's figures: the data grid (a table that sorts by its headers),
// the metric card, the comparison and the progress card.

import { useState, type ReactNode } from 'react';
import { CheckIcon, SpinnerIcon, XIcon } from '../../../ui/icons';
import { sortRows } from './answerText';
import { RenderedText } from './Markdown';
import { type AnyProps, type ComponentProps, spacingOf, list, text, Card, Title } from './answerShared';

// --- data_grid ---------------------------------------------------------------
interface Column {
  key: string;
  label: string;
  sortable?: boolean;
}

export function DataGrid(props: ComponentProps) {
  const columns = list<Column>(props.columns).filter((column) => column && typeof column.key === 'string');
  const rows = list<AnyProps>(props.rows).filter((row) => row !== null && typeof row === 'object');
  const [sortKey, setSortKey] = useState<string | null>(null);
  const [direction, setDirection] = useState<'asc' | 'desc'>('asc');
  if (columns.length === 0) return null;
  const sortable = props.isSortable === true;
  const click = (column: Column) => {
    if (!sortable || column.sortable !== true) return;
    if (sortKey === column.key) setDirection((value) => (value === 'asc' ? 'desc' : 'asc'));
    else {
      setSortKey(column.key);
      setDirection('asc');
    }
  };
  const shown = sortable ? sortRows(rows, sortKey, direction) : rows;
  return (
    <Card spacing={props.spacing} className="overflow-x-auto">
      <table className="w-full border-collapse text-sm">
        <thead>
          <tr>
            {columns.map((column) => {
              const active = sortable && sortKey === column.key;
              const sorts = sortable && column.sortable === true;
              return (
                <th
                  key={column.key}
                  scope="col"
                  dir="auto"
                  aria-sort={active ? (direction === 'asc' ? 'ascending' : 'descending') : sorts ? 'none' : undefined}
                  className={`border-b px-3 py-2 text-start font-semibold ${active ? 'bg-muted' : ''}`}
                >
                  {/* A sortable column's header is a button: the keyboard sorts too, and the header says the order. */}
                  {sorts ? (
                    <button type="button" onClick={() => click(column)} className="flex min-h-6 w-full items-center gap-1 text-start font-semibold hover:underline">
                      <RenderedText text={column.label} />
                      {active && <span aria-hidden="true">{direction === 'asc' ? '↑' : '↓'}</span>}
                    </button>
                  ) : (
                    <RenderedText text={column.label} />
                  )}
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {shown.length === 0 ? (
            <tr>
              <td colSpan={columns.length} className="px-3 py-4 text-center text-muted-foreground">
                No data available
              </td>
            </tr>
          ) : (
            shown.map((row, index) => (
              <tr key={index} className="border-b last:border-b-0">
                {columns.map((column) => (
                  <td key={column.key} className="px-3 py-2">
                    {column.key in row ? <RenderedText text={String(row[column.key])} /> : '—'}
                  </td>
                ))}
              </tr>
            ))
          )}
        </tbody>
      </table>
    </Card>
  );
}

// --- metric_card -------------------------------------------------------------
const METRIC_BAR: Record<string, string> = { neutral: 'bg-gray-400', positive: 'bg-green-500', negative: 'bg-red-500' };
const METRIC_TEXT: Record<string, string> = { neutral: '', positive: 'text-success', negative: 'text-destructive' };
const TRENDS: Record<string, [string, string, string]> = {
  up: ['↑', 'Up', 'text-success'],
  down: ['↓', 'Down', 'text-destructive'],
  neutral: ['→', 'Stable', 'text-muted-foreground'],
};

export function MetricCard(props: ComponentProps) {
  const intent = METRIC_BAR[String(props.colorIntent)] ? String(props.colorIntent) : 'neutral';
  const trend = TRENDS[String(props.trend)];
  return (
    <Card spacing={props.spacing} className="relative overflow-hidden p-5 pl-6" data-intent={intent}>
      <span className={`absolute inset-y-0 left-0 w-1 ${METRIC_BAR[intent]}`} aria-hidden="true" />
      <div className="text-sm text-muted-foreground">
        <RenderedText text={props.label} />
      </div>
      <div className={`mt-1 text-3xl font-bold ${METRIC_TEXT[intent]}`}>
        <RenderedText text={props.value} />
      </div>
      {trend && (
        <span className={`mt-2 inline-flex items-center gap-1 rounded-full bg-muted px-2 py-0.5 text-xs ${trend[2]}`}>
          <span aria-hidden="true">{trend[0]}</span>
          {trend[1]}
        </span>
      )}
    </Card>
  );
}

// --- comparison --------------------------------------------------------------
export function Comparison(props: ComponentProps) {
  const items = list<{ name: string; features?: { label: string; value: string | boolean }[]; highlighted?: boolean }>(props.items).filter(
    (item) => item && typeof item === 'object',
  );
  if (items.length === 0) return null;
  return (
    <div style={{ marginBottom: spacingOf(props.spacing) }}>
      <Title value={props.title} />
      <div className="grid gap-4" style={{ gridTemplateColumns: `repeat(${items.length}, minmax(0, 1fr))` }}>
        {items.map((item, index) => (
          <div key={index} data-highlighted={item.highlighted === true} className={`rounded-lg border p-4 ${item.highlighted ? 'border-primary bg-primary/5' : ''}`}>
            {item.highlighted && <span className="mb-2 inline-block rounded-full bg-primary px-2 py-0.5 text-xs text-primary-foreground">Recommended</span>}
            <h4 className="mb-3 font-semibold">
              <RenderedText text={item.name} />
            </h4>
            <dl className="flex flex-col gap-2 text-sm">
              {list<{ label: string; value: string | boolean }>(item.features).map((feature, featureIndex) => (
                <div key={featureIndex} className="flex justify-between gap-2">
                  <dt className="text-muted-foreground">
                    <RenderedText text={feature.label} />
                  </dt>
                  <dd>
                    {feature.value === true ? (
                      <CheckIcon className="text-success" aria-label="yes" />
                    ) : feature.value === false ? (
                      <XIcon className="opacity-30" aria-label="no" />
                    ) : (
                      <RenderedText text={feature.value} />
                    )}
                  </dd>
                </div>
              ))}
            </dl>
          </div>
        ))}
      </div>
    </div>
  );
}

// --- progress_card -----------------------------------------------------------
const PROGRESS_FILL: Record<string, string> = { idle: 'bg-muted-foreground/40', active: 'bg-highlight', complete: 'bg-green-500', error: 'bg-red-500' };
const PROGRESS_ICON: Record<string, ReactNode> = {
  active: <SpinnerIcon className="animate-spin text-highlight" aria-label="active" />,
  complete: <CheckIcon className="text-success" aria-label="complete" />,
  error: <XIcon className="text-destructive" aria-label="error" />,
};

export function ProgressCard(props: ComponentProps) {
  const status = PROGRESS_FILL[String(props.status)] ? String(props.status) : 'idle';
  const raw = typeof props.value === 'number' && Number.isFinite(props.value) ? props.value : 0;
  const value = Math.min(100, Math.max(0, raw));
  return (
    <Card spacing={props.spacing} className="p-5" data-status={status}>
      <div className="flex items-center justify-between gap-2">
        <span className="flex items-center gap-2 font-medium">
          <RenderedText text={props.title} />
          {PROGRESS_ICON[status]}
        </span>
        <span className="text-sm tabular-nums">{`${raw}%`}</span>
      </div>
      {text(props.description) && (
        <p className="mt-1 text-sm text-muted-foreground">
          <RenderedText text={props.description} />
        </p>
      )}
      <div
        className="mt-3 h-2 overflow-hidden rounded-full bg-muted"
        role="progressbar"
        aria-label={text(props.title) || 'Progress'}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={value}
      >
        <div className={`h-full ${PROGRESS_FILL[status]}`} style={{ width: `${value}%` }} />
      </div>
    </Card>
  );
}
