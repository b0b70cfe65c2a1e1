// Markdown as one line of plain text, for the places that show a short label
// of a conversation (the history's titles and previews, a conversation's
// stored name): block marks (headings, quotes, list bullets and task boxes,
// code fences, table rules) and inline marks (emphasis, code, links, images,
// tags, escapes, entities) go; blocks, list items and table cells are joined
// by a space. A light reading of the forms answers use, small enough to load
// at start: answers themselves are drawn by the full Markdown renderer, which
// is fetched only when one is drawn.

const NAMED_ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: ' ' };

function decodeEntities(text: string): string {
  return text.replace(/&(#[xX][0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z]+);/g, (whole, name: string) => {
    if (name.startsWith('#')) {
      const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
      return code > 0 && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff) ? String.fromCodePoint(code) : '\uFFFD';
    }
    return NAMED_ENTITIES[name] ?? namedEntity(whole);
  });
}

const decoded = new Map<string, string>();

/** Any other named character reference ("&euro;"), as the page's own HTML reader knows it. */
function namedEntity(reference: string): string {
  let text = decoded.get(reference);
  if (text === undefined) {
    // A text area's content is text, never markup: only the reference is read.
    const area = typeof document === 'undefined' ? null : document.createElement('textarea');
    if (area) area.innerHTML = reference;
    text = area?.value ?? reference;
    decoded.set(reference, text);
  }
  return text;
}

// Stand-ins for text that no later step may change (code spans, escaped
// characters): private-use marks around the stand-in's number.
const OPEN = '\uE000';
const CLOSE = '\uE001';
const HELD = new RegExp(`${OPEN}(\\d+)${CLOSE}`, 'g');

const EMPHASIS: Array<[RegExp, string]> = [
  // Asterisks mark emphasis anywhere, underscores only outside a word
  // (snake_case stays as it is).
  [/(\*{1,3})(?=\S)([^*]*?\S)\1/g, '$2'],
  [/(^|[^\p{L}\p{N}_])(_{1,3})(?=\S)([^_]*?\S)\2(?![\p{L}\p{N}_])/gu, '$1$3'],
  [/~~(?=\S)([^~]*?\S)~~/g, '$1'],
];

function inline(text: string): string {
  const held: string[] = [];
  const hold = (value: string) => `${OPEN}${held.push(value) - 1}${CLOSE}`;
  let out = text
    .replace(/[\uE000\uE001]/g, '')
    // A code span keeps its text as written, one padding space on each side dropped.
    .replace(/(`+)([^`]|[^`][\s\S]*?[^`])\1(?!`)/g, (_whole, _ticks, code: string) => hold(/^ [\s\S]*\S[\s\S]* $/.test(code) ? code.slice(1, -1) : code))
    .replace(/\\([!-/:-@[-`{-~])/g, (_whole, char: string) => hold(char))
    .replace(/<!--[\s\S]*?-->/g, '')
    // Images by their description, links by their text, autolinks by their address.
    .replace(/!\[([^\]]*)\](?:\((?:[^()\s]|\([^()]*\))*(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)|\[[^\]]*\])/g, '$1')
    .replace(/\[([^\]]*)\](?:\((?:[^()\s]|\([^()]*\))*(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)|\[[^\]]*\])/g, '$1')
    .replace(/<((?:[a-zA-Z][a-zA-Z0-9+.-]{1,31}:[^\s<>]*)|(?:[^\s<>@]+@[^\s<>@]+))>/g, '$1')
    .replace(/<\/?[a-zA-Z][a-zA-Z0-9-]*(?:\s[^<>]*)?\/?>/g, '');
  for (let before = ''; before !== out;) {
    before = out;
    for (const [pattern, replacement] of EMPHASIS) out = out.replace(pattern, replacement);
  }
  return decodeEntities(out).replace(HELD, (_whole, index: string) => held[Number(index)]);
}

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const RULE = /^ {0,3}(?:([-*_])(?:[ \t]*\1){2,}|=+|-+)[ \t]*$/;
const TABLE_RULE = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const DEFINITION = /^ {0,3}\[[^\]]+\]:[ \t]*\S/;

function isTableRule(line: string): boolean {
  return line.includes('|') && TABLE_RULE.test(line);
}

function cells(row: string): string[] {
  return row
    .trim()
    .replace(/^\|/, '')
    .replace(/(?<!\\)\|$/, '')
    .split(/(?<!\\)\|/);
}

export function plainText(markdown: string): string {
  const parts: string[] = [];
  const lines = markdown.replace(/\r\n?/g, '\n').split('\n');
  let fence: { char: string; length: number } | null = null;
  let inTable = false;
  for (let i = 0; i < lines.length; i += 1) {
    const raw = lines[i];
    if (fence) {
      const close = FENCE.exec(raw);
      if (close && close[1][0] === fence.char && close[1].length >= fence.length && raw.trim() === close[1]) fence = null;
      else parts.push(raw);
      continue;
    }
    let line = raw;
    // Quote marks, however deeply nested.
    while (/^ {0,3}>/.test(line)) line = line.replace(/^ {0,3}> ?/, '');
    const open = FENCE.exec(line);
    if (open && !(open[1][0] === '`' && line.slice(open[0].length).includes('`'))) {
      fence = { char: open[1][0], length: open[1].length };
      continue;
    }
    if (line.trim() === '') {
      inTable = false;
      continue;
    }
    if (isTableRule(line)) {
      inTable = true;
      continue;
    }
    if (!inTable && line.includes('|') && i + 1 < lines.length && isTableRule(lines[i + 1].replace(/^( {0,3}> ?)+/, ''))) inTable = true;
    if (inTable && line.includes('|')) {
      for (const cell of cells(line)) parts.push(inline(cell));
      continue;
    }
    inTable = false;
    if (RULE.test(line) || DEFINITION.test(line)) continue;
    const heading = /^ {0,3}#{1,6}(?=[ \t]|$)/.exec(line);
    if (heading) line = line.slice(heading[0].length).replace(/(?:^|[ \t]+)#+[ \t]*$/, '');
    else line = line.replace(/^[ \t]*(?:[-*+]|\d{1,9}[.)])(?=[ \t]|$)[ \t]*/, '').replace(/^\[[ xX]\](?=[ \t])/, '');
    parts.push(inline(line));
  }
  return parts.join(' ').replace(/\s+/g, ' ').trim();
}
