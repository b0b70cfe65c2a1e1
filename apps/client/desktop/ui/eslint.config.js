// The interface's lint: the recommended rules of ESLint and typescript-eslint,
// the rules of React hooks, the recommended accessibility rules of JSX, and
// the boundary between features, and no import circles. A feature
// (a folder under src/features) is reached from outside only through its
// index; what lies inside it is its own. What two features both need lives in
// shared code (src/lib, src/ui, …), never in one of them for the other to
// import back (eslint-rules/importCircles.js).

import { readdirSync } from 'node:fs';
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import jsxA11y from 'eslint-plugin-jsx-a11y-x';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import { importCircles } from './eslint-rules/importCircles.js';

const SRC_DIR = new URL('./src/', import.meta.url).pathname;
const FEATURES_DIR = new URL('./src/features/', import.meta.url);
const features = readdirSync(FEATURES_DIR, { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

const INDEX = '(?:index(?:\\.tsx?)?)?$';
const message = 'Import another feature through its index (its public interface), not from its files.';

/** From outside every feature: anything under features/<name>/ but its index. */
const fromOutside = { regex: `(^|/)features/[^/]+/(?!${INDEX}).+`, message };

/**
 * From inside feature `own`: a path that climbs out of it and names another
 * feature's file. Features are siblings, so such a path climbs to the
 * features folder (or above it and back through "features/").
 */
function fromInside(own) {
  const others = features.filter((name) => name !== own).join('|');
  return [{ regex: `^(\\.\\./)+(features/)?(${others})/(?!${INDEX}).+`, message }, fromOutside];
}

export default tseslint.config(
  { ignores: ['dist/', '.e2e-dist/', '.e2e-dist-untokened/', 'node_modules/', 'cmake/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  { files: ['src/**/*.tsx'], ...jsxA11y.configs.recommended },
  {
    files: ['src/**/*.tsx'],
    rules: {
      // A block that scrolls sideways (code, a wide table) is a named region the keyboard can reach.
      'jsx-a11y-x/no-noninteractive-tabindex': ['error', { tags: [], roles: ['tabpanel', 'region'], allowExpressionValues: true }],
    },
  },
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: {
      ecmaVersion: 2022,
      globals: { ...globals.browser, ...globals.node },
    },
    plugins: { 'react-hooks': reactHooks },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // An unused name is a slip; a leading underscore marks one left out on purpose.
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_', ignoreRestSiblings: true }],
      'no-restricted-imports': ['error', { patterns: [fromOutside] }],
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['**/*.test.{ts,tsx}'],
    plugins: { kestrin: { rules: { 'import-circles': importCircles(SRC_DIR) } } },
    rules: { 'kestrin/import-circles': 'error' },
  },
  {
    // Test code: the harness helpers named use… are per-file fixtures, not
    // React hooks, and scripts reach into the page's untyped window.
    files: ['e2e/**/*.ts', 'bench/**/*.ts', 'src/test/**/*.{ts,tsx}', '**/*.test.{ts,tsx}'],
    rules: {
      'react-hooks/rules-of-hooks': 'off',
      '@typescript-eslint/no-explicit-any': 'off',
    },
  },
  {
    files: ['*.js', 'eslint-rules/*.js'],
    languageOptions: { globals: globals.node },
  },
  ...features.map((name) => ({
    files: [`src/features/${name}/**/*.{ts,tsx}`],
    rules: { 'no-restricted-imports': ['error', { patterns: fromInside(name) }] },
  })),
);
