import { describe, expect, it } from 'vitest';
import { relativeTime, splitDescription, storedDescription, toRuleset } from './ruleset';

const content120 = 'x'.repeat(120);

describe('the stored description of a rule library', () => {
  it.each([
    ['Style', content120, `Style\n\n---\n\n${content120}`],
    [null, content120, content120],
    ['', content120, content120],
    ['Only a note', '', 'Only a note'],
    [null, '', null],
  ])('description %j with content stores %j', (description, content, stored) => {
    expect(storedDescription(description, content)).toBe(stored);
  });

  it.each([
    [`Style\n\n---\n\n${content120}`, { description: 'Style', content: content120 }],
    ['a\n\n---\n\nb\n\n---\n\nc', { description: 'a', content: 'b\n\n---\n\nc' }],
    ['no separator here', { description: null, content: 'no separator here' }],
    [null, { description: null, content: '' }],
  ])('%j reads as %j', (stored, parts) => {
    expect(splitDescription(stored)).toEqual(parts);
  });

  it('a record becomes the page form, active only when its status is', () => {
    const record = {
      id: 'i',
      workspaceId: 'w',
      ownerId: 'o',
      name: 'T',
      description: 'd\n\n---\n\nc',
      version: '1.0',
      status: 'archived',
      createdAt: '2025-01-01T00:00:00Z',
      updatedAt: '2025-01-02T00:00:00Z',
    };
    expect(toRuleset(record)).toEqual({
      id: 'i',
      title: 'T',
      description: 'd',
      content: 'c',
      is_active: false,
      created_at: Date.UTC(2025, 0, 1),
      updated_at: Date.UTC(2025, 0, 2),
    });
  });

  it('relative times step from minutes to hours, days and weeks', () => {
    const now = Date.UTC(2025, 5, 1);
    const minutes = (m: number) => relativeTime(now - m * 60_000, now);
    expect([0.5, 1, 59, 60, 23 * 60 + 59, 24 * 60, 6 * 1440, 7 * 1440, 20 * 1440].map(minutes)).toEqual([
      'Just now',
      '1m ago',
      '59m ago',
      '1h ago',
      '23h ago',
      '1d ago',
      '6d ago',
      '1w ago',
      '2w ago',
    ]);
  });
});
