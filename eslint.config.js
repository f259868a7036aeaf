// The project's JavaScript under ESLint's recommended rules: the web client
// and the Plus edition's scripts run in the browser, the tests and the
// benchmarks in Node.js. `make lint-js` runs it.
import js from '@eslint/js';
import globals from 'globals';

// The browser tests hand functions to page.evaluate and waitForFunction,
// which run them inside the page: these are the page's names they use.
const inPage = Object.fromEntries(
  ['document', 'window', 'location', 'localStorage', 'getComputedStyle', 'requestAnimationFrame', 'MutationObserver',
    'innerHeight', 'scrollTo', 'Node'].map((name) => [name, 'readonly']));

export default [
  { ignores: ['build/', 'node_modules/'] },
  js.configs.recommended,
  {
    languageOptions: { ecmaVersion: 2023, sourceType: 'module' },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
  },
  {
    files: ['web/static/**/*.js', 'src/plus/web/**/*.js'],
    languageOptions: { globals: globals.browser },
  },
  // Loaded as a classic script before the modules, to set the theme first.
  { files: ['web/static/theme.js'], languageOptions: { sourceType: 'script' } },
  {
    files: ['tests/**/*.js', 'bench/**/*.js', 'bench/**/*.mjs', 'eslint.config.js'],
    languageOptions: { globals: globals.node },
  },
  {
    files: ['tests/e2e/**/*.js', 'bench/browser.mjs'],
    languageOptions: { globals: inPage },
  },
];
