import { fromMarkdown } from 'mdast-util-from-markdown';
import { toString } from 'mdast-util-to-string';
import { describe, expect, it } from 'vitest';
import { plainText } from './plainText';

describe('plain text of Markdown', () => {
  it.each([
    [
      'headings, emphasis, code and links',
      '# A streamed answer\n\nThis is the **first** part, with `code` and a [link](https://x.example).\n\n- one\n- two',
      'A streamed answer This is the first part, with code and a link. one two',
    ],
    ['closing hashes of a heading', '## Plan ##\nI use C #', 'Plan I use C #'],
    ['a heading that starts with a number', '# 1. Intro', '1. Intro'],
    ['setext headings and rules', 'Title\n=====\n\nSub\n---\n\n***\n\n_ _ _\ntext', 'Title Sub text'],
    ['nested emphasis and strike', '***all*** and **bold _inner_** and ~~gone~~', 'all and bold inner and gone'],
    ['underscores inside words stay', 'call snake_case_name and __init__ or _this_', 'call snake_case_name and init or this'],
    ['asterisks inside words are emphasis', 'un*frigging*believable', 'unfriggingbelievable'],
    ['a lone asterisk or underscore stays', '2 * 3 = 6 and a_b and 5 *', '2 * 3 = 6 and a_b and 5 *'],
    ['code keeps its marks', 'run `a **b** [c](d)` now and ``x ` y``', 'run a **b** [c](d) now and x ` y'],
    ['escapes', '\\*not emphasis\\* and \\[not a link\\](x)', '*not emphasis* and [not a link](x)'],
    ['entities', 'Tom &amp; Jerry &lt;3 &#65;&#x42; &copy; &#0; &nosuch;', 'Tom & Jerry <3 AB © \uFFFD &nosuch;'],
    ['images by their description', 'see ![a chart](c.png "title") and [![logo](l.png)](https://x.example)', 'see a chart and logo'],
    [
      'links with titles, references and autolinks',
      '[one](https://a.example "A") [two][ref] <https://b.example/x?y> <me@c.example>\n\n[ref]: https://d.example',
      'one two https://b.example/x?y me@c.example',
    ],
    ['links whose address holds brackets', '[wiki](https://w.example/a_(b)) done', 'wiki done'],
    ['tags and comments', 'a <b>bold</b> <!-- hidden --> <br/> move', 'a bold move'],
    ['quotes and lists of every kind', '> quoted **text**\n> > deeper\n\n1. first\n2) second\n   * nested\n+ plus', 'quoted text deeper first second nested plus'],
    ['task boxes', '- [ ] open\n- [x] done\n- [X] also', 'open done also'],
    ['fenced code keeps its text', '```ts\nconst a = **b**;\n```\n~~~\n# not a heading\n~~~~\nafter', 'const a = **b**; # not a heading after'],
    ['an unclosed fence runs to the end', '```\ncode *here*', 'code *here*'],
    ['tables by their cells', '| Name | Role |\n|:-----|-----:|\n| Ada  | **lead** |\n| a \\| b | x |\n\nafter | pipe', 'Name Role Ada lead a | b x after | pipe'],
    ['a table without outer pipes', 'a | b\n--|--\n1 | 2', 'a b 1 2'],
    ['line ends of every kind', 'one\r\ntwo\rthree\n\n\nfour', 'one two three four'],
    ['marks that look like placeholders', 'a \uE0000\uE001 b', 'a 0 b'],
    ['nothing', '', ''],
  ])('%s', (_name, markdown, expected) => {
    expect(plainText(markdown)).toBe(expected);
  });

  // Where the full CommonMark reader and the light one meet: the text of the
  // blocks, joined by spaces, is the same.
  const CONTAINERS = new Set(['root', 'blockquote', 'list', 'listItem']);
  type MdNode = Parameters<typeof toString>[0] & { type: string; children?: MdNode[] };
  function read(markdown: string): string {
    const blocks: string[] = [];
    const walk = (node: MdNode) => {
      if (CONTAINERS.has(node.type) && node.children) node.children.forEach(walk);
      else blocks.push(toString(node, { includeImageAlt: true }));
    };
    walk(fromMarkdown(markdown) as MdNode);
    return blocks.join(' ').replace(/\s+/g, ' ').trim();
  }

  it.each([
    'What is **due** on Friday?',
    '# Summary\n\nWe *agreed* on the `deploy` plan:\n\n1. build\n2. test\n3. ship',
    '> **Note:** read the [guide](https://g.example) first.\n\nThen run:\n\n```sh\nmake all\n```',
    'Costs &euro; are split: Ada &amp; Bob, see ![table](t.png).',
    '## Steps ##\n\n- one\n  - two\n- three\n\n---\n\nDone\\!',
    'Mixed __strong__ and _em_ and ***both*** in one line, with snake_case too.',
  ])('reads %j as the full reader does', (markdown) => {
    expect(plainText(markdown)).toBe(read(markdown));
  });
});
