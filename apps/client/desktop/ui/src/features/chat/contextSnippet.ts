// The two-line snippet of a proposed context item: the part of its content
// around the first word of the prompt that matters, with that word marked.

const STOP_WORDS = new Set(
  (
    'a an the and or but in on at to for of with by from is it as be was are been being have has had do does did will ' +
    'would could should may might can shall not no nor so if then than that this these those what which who whom how ' +
    'why when where all each every both few more most other some such only own same too very just about above after ' +
    'again also any because before between during here into its me my our out over their them there they up we were ' +
    'your i he she you his her him'
  ).split(' '),
);

export const SNIPPET_LENGTH = 100;

/** The prompt's words that can point into the content: lower case, no stop words, longer than one character. */
export function snippetKeywords(prompt: string): string[] {
  return prompt
    .toLowerCase()
    .split(/[^\p{L}\p{N}_]+/u)
    .filter((word) => word.length > 1 && !STOP_WORDS.has(word));
}

export interface Snippet {
  before: string;
  match: string;
  after: string;
  leadingEllipsis: boolean;
  trailingEllipsis: boolean;
}

function wholeWordAt(content: string, keyword: string): number {
  const pattern = new RegExp(`(?<![\\p{L}\\p{N}_])${keyword}(?![\\p{L}\\p{N}_])`, 'iu');
  const found = pattern.exec(content);
  return found ? found.index : -1;
}

export function contextSnippet(content: string, prompt: string, length = SNIPPET_LENGTH): Snippet {
  let start = -1;
  let size = 0;
  for (const keyword of snippetKeywords(prompt)) {
    const at = wholeWordAt(content, keyword);
    if (at >= 0 && (start < 0 || at < start)) {
      start = at;
      size = keyword.length;
    }
  }
  if (start < 0) {
    const cut = content.length > length;
    return { before: cut ? content.slice(0, length) : content, match: '', after: '', leadingEllipsis: false, trailingEllipsis: cut };
  }
  let windowStart = Math.max(0, start - Math.floor((length - size) / 2));
  const windowEnd = Math.min(content.length, windowStart + length);
  windowStart = Math.max(0, windowEnd - length);
  return {
    before: content.slice(windowStart, start),
    match: content.slice(start, start + size),
    after: content.slice(start + size, windowEnd),
    leadingEllipsis: windowStart > 0,
    trailingEllipsis: windowEnd < content.length,
  };
}
