import { describe, expect, it } from 'vitest';
import { formatAge, normaliseAnswerText, protectDollars, readsAsMarkdownBlock, shortenFileName, sortRows, spokenFirstLine, splitTitle, toPromptAttachment } from './answerText';

describe('answer text rules', () => {
  it.each([
    ['$5 and $10', '\\$5 and \\$10'],
    ['already \\$5', 'already \\$5'],
    ['$$2x$$ stays math', '$$2x$$ stays math'],
    ['$x$ is math', '$x$ is math'],
  ])('dollar protection of %j', (input, expected) => {
    expect(protectDollars(input)).toBe(expected);
  });

  it.each([
    ['1. first', true],
    ['  - item', true],
    ['# Title', true],
    ['some ```code```', true],
    ['> quoted', true],
    ['---', true],
    ['***  ', true],
    ['plain **bold** text', false],
    ['-not a list', false],
    ['#hashtag', false],
  ])('%j reads as a Markdown block: %s', (input, block) => {
    expect(readsAsMarkdownBlock(input)).toBe(block);
  });

  it.each([
    ['literal line breaks', 'One.\\nTwo.', 'One.\nTwo.'],
    ['output heading removed', '## OUTPUT (JSON only)\n\nBody', 'Body'],
    ['output heading with space and case', '# output  (json only)\nBody', 'Body'],
    ['escaped asterisks', 'a \\*b\\* and \\\\*c', 'a *b* and *c'],
    ['star bullet with wide gap', '*   item', '- item'],
    ['bold line becomes heading', '**Overview**\nBody', '## Overview\nBody'],
    ['short bold label with colon stays and joins', '**Note:**\nsecond line', '- **Note:** second line'],
    ['bold then separator', '**Plan** — ship it', '## Plan — ship it'],
    ['bold label inside a line', '**Cost:** $5', '- **Cost:** \\$5'],
    ['item after a text line gets a blank line', 'Intro\n- a\n- b', 'Intro\n\n- a\n\n- b'],
  ])('normalisation: %s', (_name, input, expected) => {
    expect(normaliseAnswerText(input)).toBe(expected);
  });

  it('a smart text title comes from a heading or a bold-only first line, never from a label', () => {
    expect(splitTitle(normaliseAnswerText('**Overview**\n\nThe rest'))).toEqual({ title: 'Overview', body: 'The rest' });
    expect(splitTitle('### Deep title\nbody')).toEqual({ title: 'Deep title', body: 'body' });
    const note = splitTitle(normaliseAnswerText('**Note:**\nremember this'));
    expect(note.title).toBeUndefined();
    expect(note.body).toBe('- **Note:** remember this');
  });

  it.each([
    [30_000, 'now'],
    [5 * 60_000, '5m'],
    [3 * 3_600_000, '3h'],
    [2 * 86_400_000, '2d'],
    [14 * 86_400_000, '2w'],
    [34 * 86_400_000, '4w'],
    [35 * 86_400_000, '1mo'],
    [95 * 86_400_000, '3mo'],
  ])('age of an item %d ms old is %s', (ago, expected) => {
    const now = 1_800_000_000_000;
    expect(formatAge(now - ago, now)).toBe(expected);
  });

  it.each([
    ['quarterly-financial-report-2024.xlsx', 24, 'quarterly-financ....xlsx'],
    ['exactly-twenty-four.docx', 24, 'exactly-twenty-four.docx'],
    ['a-name-without-any-extension-at-all', 24, 'a-name-without-any-ex...'],
    ['quarterly-financial-report-2024.xlsx', 20, 'quarterly-fi....xlsx'],
  ])('file name %s shortened to %d', (name, limit, expected) => {
    expect(shortenFileName(name, limit)).toBe(expected);
  });

  it('older attachments map their type and get a legacy id; current records keep theirs', () => {
    expect(toPromptAttachment({ name: 'sheet.xlsx', type: 'spreadsheet' }, 2)).toEqual({
      id: 'legacy-2-sheet.xlsx',
      originalFilename: 'sheet.xlsx',
      mimeType: 'application/octet-stream',
      sizeBytes: 0,
      fileType: 'excel',
    });
    expect(toPromptAttachment({ name: 'x', type: 'video', size: 7 }, 0)?.fileType).toBe('unknown');
    expect(toPromptAttachment({ id: 'a1', originalFilename: 'r.pdf', mimeType: 'application/pdf', sizeBytes: 9, fileType: 'pdf' }, 0)?.id).toBe('a1');
    expect(toPromptAttachment(null, 0)).toBeNull();
  });

  it('rows sort with numeric collation, missing and null last both ways, ties in received order', () => {
    const rows = [{ n: '10', id: 'a' }, { id: 'gone' }, { n: '9', id: 'b' }, { n: null, id: 'null' }, { n: '9', id: 'c' }];
    expect(sortRows(rows, 'n', 'asc').map((row) => row.id)).toEqual(['b', 'c', 'a', 'gone', 'null']);
    expect(sortRows(rows, 'n', 'desc').map((row) => row.id)).toEqual(['a', 'b', 'c', 'gone', 'null']);
    expect(sortRows(rows, null, 'asc')).toBe(rows);
    expect(rows.map((row) => row.id)).toEqual(['a', 'gone', 'b', 'null', 'c']);
  });
});

describe('spokenFirstLine', () => {
  it.each([
    ['## We launch on the **3rd**.\nDetails', 'We launch on the 3rd.'],
    ['\n\n---\n- [x] Book the [hall](https://h.example)\n', 'Book the hall'],
    ['> `npm ci` first', 'npm ci first'],
    ['```sh\nrun --all\n```', 'run --all'],
    ['1. שלום עולם', 'שלום עולם'],
    ['| --- | --- |\n***', ''],
    ['', ''],
  ])('%j reads as %j', (answer, spoken) => {
    expect(spokenFirstLine(answer)).toBe(spoken);
  });

  it('cuts a long line with an ellipsis', () => {
    const spoken = spokenFirstLine('word '.repeat(100), 20);
    expect(spoken.length).toBeLessThanOrEqual(20);
    expect(spoken.endsWith('…')).toBe(true);
  });
});
