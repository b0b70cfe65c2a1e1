// Markdown as one line of plain text, for places that show a short label of
// an answer (the history's titles and previews): headings, emphasis, links and
// code lose their marks; blocks, list items and table cells are joined by a
// space.

import { fromMarkdown } from 'mdast-util-from-markdown';
import { toString } from 'mdast-util-to-string';

type MdNode = Parameters<typeof toString>[0] & { type: string; children?: MdNode[] };

/** Nodes whose children are blocks of their own rather than a run of text. */
const CONTAINERS = new Set(['root', 'blockquote', 'list', 'listItem', 'table', 'tableRow', 'footnoteDefinition']);

function blocksOf(node: MdNode, out: string[]): void {
  if (CONTAINERS.has(node.type) && node.children) {
    for (const child of node.children) blocksOf(child, out);
    return;
  }
  out.push(toString(node, { includeImageAlt: true }));
}

export function plainText(markdown: string): string {
  const blocks: string[] = [];
  try {
    blocksOf(fromMarkdown(markdown) as MdNode, blocks);
  } catch {
    blocks.splice(0, blocks.length, markdown);
  }
  return blocks.join(' ').replace(/\s+/g, ' ').trim();
}
