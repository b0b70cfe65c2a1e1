// A lint rule against import circles in the interface's code. Each feature
// (a folder under src/features) counts as one module, since the others reach
// it through its index; every other file under src is a module of its own.
// An import from module A to module B is refused when B already leads back to
// A through the imports of the files on disk, so a circle fails the lint at
// the import that closes it. Test files are left out: nothing imports them,
// and what a test imports is no part of the program's graph.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import ts from 'typescript';

const EXTENSIONS = ['', '.ts', '.tsx', '/index.ts', '/index.tsx'];
const TEST_FILE = /\.test\.tsx?$/;

function isSource(path) {
  return /\.tsx?$/.test(path) && !path.endsWith('.d.ts') && !TEST_FILE.test(path);
}

function sourceFiles(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) found.push(...sourceFiles(path));
    else if (isSource(path)) found.push(path);
  }
  return found;
}

/** The file a relative import names, or undefined for a package or a file that is not there. */
function resolveImport(fromFile, specifier) {
  if (!specifier.startsWith('.')) return undefined;
  const base = resolve(dirname(fromFile), specifier);
  for (const extension of EXTENSIONS) {
    const candidate = base + extension;
    try {
      if (statSync(candidate).isFile()) return candidate;
    } catch {
      // Not this one; try the next form.
    }
  }
  return undefined;
}

/** The module a file belongs to: "feature <name>" for a feature's files, its path under src otherwise; undefined outside src. */
function moduleOf(srcDir, file) {
  const path = relative(srcDir, file).split(sep).join('/');
  if (path.startsWith('..')) return undefined;
  const feature = /^features\/([^/]+)\//.exec(path);
  return feature ? `feature ${feature[1]}` : path;
}

/** Module → the modules its files import, as the files on disk say. */
export function importGraph(srcDir) {
  const graph = new Map();
  for (const file of sourceFiles(srcDir)) {
    const from = moduleOf(srcDir, file);
    const edges = graph.get(from) ?? new Set();
    graph.set(from, edges);
    for (const { fileName } of ts.preProcessFile(readFileSync(file, 'utf8'), true, true).importedFiles) {
      const target = resolveImport(file, fileName);
      const to = target && moduleOf(srcDir, target);
      if (to && to !== from) edges.add(to);
    }
  }
  return graph;
}

/** The modules from `start` to `goal` along the graph's imports, or undefined when `goal` cannot be reached. */
function pathBetween(graph, start, goal) {
  const cameFrom = new Map([[start, undefined]]);
  const queue = [start];
  while (queue.length > 0) {
    const current = queue.shift();
    if (current === goal) {
      const path = [];
      for (let at = goal; at !== undefined; at = cameFrom.get(at)) path.unshift(at);
      return path;
    }
    for (const next of graph.get(current) ?? []) {
      if (!cameFrom.has(next)) {
        cameFrom.set(next, current);
        queue.push(next);
      }
    }
  }
  return undefined;
}

/** The rule, over the graph of the sources under `srcDir` (read once, when the lint starts). */
export function importCircles(srcDir) {
  let graph;
  return {
    meta: {
      type: 'problem',
      docs: { description: 'Refuses an import that closes a circle between features or shared modules.' },
      schema: [],
      messages: { circle: 'This import closes an import circle: {{circle}}. Move what both sides need to shared code (src/lib, src/ui).' },
    },
    create(context) {
      const file = context.filename;
      const own = isSource(file) ? moduleOf(srcDir, file) : undefined;
      if (!own) return {};
      graph ??= importGraph(srcDir);
      const check = (node, source) => {
        if (!source || typeof source.value !== 'string') return;
        const target = resolveImport(file, source.value);
        const to = target && moduleOf(srcDir, target);
        if (!to || to === own) return;
        const back = pathBetween(graph, to, own);
        if (back) context.report({ node, messageId: 'circle', data: { circle: [own, ...back].join(' → ') } });
      };
      return {
        ImportDeclaration: (node) => check(node, node.source),
        ExportNamedDeclaration: (node) => check(node, node.source),
        ExportAllDeclaration: (node) => check(node, node.source),
        ImportExpression: (node) => check(node, node.source.type === 'Literal' ? node.source : undefined),
      };
    },
  };
}
