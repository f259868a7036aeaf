// Start-up, the report frame, navigation and the table views.
import {
  api, AuthError, authInfo, call, download, editionScripts, initToken, logout, openInTab,
} from './api.js';
import { h, icon, mount, s } from './dom.js';
import { registered } from './plugins.js';
import {
  ViewCache, footText, groupOrder, navMatches, nextSortKeys, parseRoute, parseSort,
  addSearch, columnChoices, groupDigits, pickFilter, prepareView, sortParam, sortText, viewHash, visibleRows,
} from './table.js';
import { LARGE_VIEW, LocalRows, RemoteRows, WINDOW_ROWS, scrollFor, visibleRange } from './rows.js';
import {
  applyTheme, busy, certificateDialog, closeMenus, confirmDialog, dismissNotice, lastingNotice, menuButton, modal, normTheme, pageTheme, pill, popover,
  plusTag, storeTheme, storedTheme, table, themeSwitch, toast,
} from './widgets.js';
import { renderOverview } from './overview.js';
import { scanProgressText } from './progress.js';
import {
  FINGERPRINT_RE, filterLogs, renderHelp, renderLogs, showConnect, showLocked, showSignIn, showStartFailed, showStopped,
  stopLogPolling, UNSAVED,
} from './screens.js';

const FILTER_DELAY_MS = 150;
const MAX_SCAN_FILE = 2 * 1024 * 1024 * 1024;
const HEARTBEAT_MS = 30000;
const PENDING_POLL_MS = 3000;
const PENDING_TRIES = 4;
const PLUS_ADDRESS = 'kestrelmark.example/plus';

const PLUS_FEATURES = [
  { key: 'compare', place: 'bar', icon: 'compare', label: 'Compare…', title: 'Compare scans', text: 'Compare this scan with earlier saved scans to see what was added, removed or changed.' },
  { key: 'report', place: 'export', icon: 'report', label: 'Report…', sub: 'Print-ready summary for managers and audits', title: 'A report for managers and audits', text: 'A PDF: summary, risks, capacity and compliance.' },
  { key: 'history', place: 'more', icon: 'history', label: 'History…', sub: 'Scans kept on this computer', title: 'Scan history and trends', text: 'Keep every scan and watch VMs, storage and findings change over time.' },
  { key: 'vcenters', place: 'more', icon: 'server', label: 'Add vCenter…', sub: 'Up to 10 in one report', title: 'Several vCenters in one report', text: 'Put up to 10 vCenters side by side in one report.' },
  { key: 'schedules', place: 'more', icon: 'calendar', label: 'Schedules…', sub: 'Scans that run on their own', title: 'Scheduled scans', text: 'Scan and export hourly, daily or weekly while Kestrelmark is open.' },
];

const KIND_WORDS = table({ live: 'Live', demo: 'Demo data', imported: 'Saved scan' });

// The client's one state record.
const S = {
  info: null,
  overview: null,
  views: [],
  cache: new ViewCache(),
  route: { name: 'overview' },
  openGroups: new Set(),
  navQuery: '',
  current: null,
  query: '',
  sort: [],
  selected: -1,
  // The position of the keyboard's row cursor in the rows shown, and those
  // rows (LocalRows or RemoteRows).
  cursor: -1,
  source: null,
  dashCluster: '',
  picks: [],
};

let shell = null;
let signedIn = false;
let mode = 'link';
let authEdition = '';
let heartbeat = 0;
let filterTimer = 0;
let serverPrefs = document.documentElement.getAttribute('data-prefs') === 'server';
let theme = serverPrefs ? pageTheme() : storedTheme();
let exporting = false;
let pending = { timer: 0, out: false, fails: 0, tick: 0, next: 0 };

const appEl = () => document.getElementById('app');

function productName() {
  const name = S.info && S.info.edition && typeof S.info.edition.name === 'string' ? S.info.edition.name : authEdition;
  return name && name !== 'Base' ? 'Kestrelmark ' + name : 'Kestrelmark';
}

// ----- errors, navigation, host object -----

function handleError(err) {
  if (err instanceof AuthError) {
    if (mode === 'login') showSignIn(ctrl, 'Your session has ended. Sign in again.');
    else showLocked(ctrl, err.message);
    return;
  }
  toast(err && err.message ? err.message : String(err));
}

// go opens a view (with a filter and a sort by column names, as attention
// entries and findings give them) or, for an empty id, the Overview.
function go(id, q, sort) {
  const target = id ? viewHash(id, typeof q === 'string' ? q : '', sortParam(typeof sort === 'string' ? sort : '')) : '#/overview';
  if (location.hash === target) onRoute();
  else location.hash = target;
}

const appHost = {
  get info() { return S.info; },
  call,
  h,
  svg: s,
  icon,
  pill,
  go,
  busy,
  toast,
  handleError,
  confirmDialog,
  certificateDialog,
  notice: lastingNotice,
  dismissNotice,
  // Refreshes the report as the top bar does; with a fingerprint the user
  // trusted for the live server's new certificate.
  refresh: (fingerprint) => refresh(fingerprint),
  modal,
  download,
  openInTab,
  maxScanFile: MAX_SCAN_FILE,
  reload: async () => {
    S.info = await api.state();
    if (S.info.loaded) await openReport(false);
    else showConnect(ctrl);
  },
  forEveryone,
  // Shows the shared report anew after someone changed it: the connect
  // screen when nothing is open any more, else the same view when the
  // report still has it, else the overview.
  sync,
};

// "This closes the report for everyone signed in: ops1, ops2." for an action
// that changes the report others are looking at too ("" when nobody else is
// signed in). The list is asked for afresh.
async function forEveryone(what) {
  if (!(S.info && S.info.network)) return '';
  try {
    S.info = await api.state();
  } catch {
    // The list last known then.
  }
  const users = Array.isArray(S.info.users) ? S.info.users.map(String) : [];
  if (!users.some((u) => u !== S.info.user)) return '';
  return 'This ' + what + ' for everyone signed in: ' + users.join(', ') + '.';
}

async function sync() {
  S.info = await api.state();
  if (!S.info.loaded) return showConnect(ctrl);
  const r = parseRoute(location.hash);
  await openReport(true);
  if (r.name === 'view' && !S.views.some((v) => v.id === r.id)) go('');
}

// ctrl is what the screens of this client share beyond the host object.
const ctrl = {
  S,
  appHost,
  get shell() { return shell; },
  get mode() { return mode; },
  get signedIn() { return signedIn; },
  get serverPrefs() { return serverPrefs; },
  productName,
  handleError,
  go,
  openReport,
  start,
  dropFrame,
  signOut,
  renderNav,
  footer,
  brand,
  setSignedOut,
  stopPendingWatch,
  viewLabel,
  MAX_SCAN_FILE,
};

function viewLabel(id) {
  const v = S.views.find((x) => x.id === id);
  return v ? v.label : id;
}

// ----- start-up -----

async function loadEdition() {
  const scripts = editionScripts(S.info && S.info.edition ? S.info.edition.scripts : null);
  for (const p of scripts) {
    try {
      await import(new URL('.' + p, document.baseURI).href);
    } catch (err) {
      const name = S.info.edition && S.info.edition.name ? S.info.edition.name : '';
      toast('Could not load part of Kestrelmark ' + name + ': ' + (err && err.message ? err.message : String(err)));
    }
  }
}

async function start(fromForm) {
  try {
    const ai = await authInfo();
    mode = ai.mode;
    authEdition = ai.edition;
    document.title = productName();
    try {
      await initToken();
    } catch (err) {
      if (!(err instanceof AuthError)) throw err;
      if (mode === 'login') showSignIn(ctrl, '');
      else showLocked(ctrl, err.message);
      return;
    }
    signedIn = true;
    startHeartbeat();
    S.info = await api.state();
    if (S.info && S.info.prefs && typeof S.info.prefs === 'object') {
      serverPrefs = true;
      theme = applyTheme(normTheme(S.info.prefs.theme));
    }
    document.title = productName();
    await loadEdition();
    if (S.info.loaded) await openReport(true);
    else showConnect(ctrl);
  } catch (err) {
    if (fromForm) throw err;
    if (err instanceof AuthError) handleError(err);
    else showStartFailed(ctrl, err);
  }
}

function startHeartbeat() {
  if (heartbeat) return;
  heartbeat = setInterval(() => {
    api.ping().catch((err) => {
      if (err instanceof AuthError) handleError(err);
    });
  }, HEARTBEAT_MS);
}

function setSignedOut() {
  signedIn = false;
  clearInterval(heartbeat);
  heartbeat = 0;
  stopPendingWatch();
  stopLogPolling();
}

async function signOut() {
  try {
    await logout();
  } catch {
    // The token is forgotten either way.
  }
  showSignIn(ctrl, 'You have signed out.');
}

// ----- opening a report -----

async function openReport(fromAddress) {
  const [overview, views] = await Promise.all([api.overview(), api.views()]);
  S.overview = overview || {};
  S.views = Array.isArray(views) ? views : [];
  S.cache.clear();
  S.openGroups.clear();
  S.navQuery = '';
  S.dashCluster = '';
  const r = parseRoute(location.hash);
  if (!fromAddress || r.name === 'overview') {
    history.replaceState(null, '', location.pathname + location.search + '#/overview');
  }
  renderApp();
  onRoute();
  startPendingWatch();
  framed();
}

// Tells the edition's modules that the report frame was drawn anew.
function framed() {
  for (const p of registered()) {
    if (typeof p.frame !== 'function') continue;
    try {
      p.frame(appHost);
    } catch (err) {
      toast(err && err.message ? err.message : String(err));
    }
  }
}

function dropFrame() {
  shell = null;
  S.current = null;
  clearTimeout(filterTimer);
  closeMenus(false);
}

// ----- the frame -----

function brand() {
  return h('div', { class: 'brand' }, icon('logo', 22), h('span', { class: 'brand-word' }, 'Kestrelmark'));
}

function footer() {
  const info = S.info || {};
  const parts = [h('span', { class: 'foot-product' }, productName() + (info.version ? ' ' + info.version : ''))];
  if (signedIn && info.network && info.user) {
    const who = [h('span', null, 'Signed in as ', h('b', null, String(info.user)))];
    const others = Array.isArray(info.users) ? info.users.filter((u) => u !== info.user) : [];
    if (others.length) who.push(h('span', { title: 'Everyone signed in shares the open scan' }, ' · also signed in: ' + others.join(', ')));
    parts.push(h('span', { class: 'foot-where' }, who));
  } else {
    parts.push(h('span', { class: 'foot-where' }, mode === 'login' ? 'Served at ' : 'Served locally at ', h('span', { class: 'mono' }, location.origin)));
  }
  if (signedIn && info.network) {
    parts.push(h('button', { type: 'button', class: 'link-btn', onclick: () => signOut() }, 'Sign out'));
  } else if (signedIn) {
    parts.push(h('button', { type: 'button', class: 'link-btn', onclick: () => quit() }, 'Quit'));
  }
  parts.push(themeSwitch(theme, chooseTheme));
  return h('footer', { class: 'footer' }, parts);
}

function chooseTheme(t) {
  theme = applyTheme(t);
  const prefsHere = serverPrefs || (S.info && S.info.prefs);
  if (prefsHere) {
    if (!signedIn) return;
    api.setPrefs({ theme }).then(() => {
      if (S.info && S.info.prefs) S.info.prefs.theme = theme;
    }).catch(() => {});
  } else {
    storeTheme(theme);
  }
}

async function quit() {
  const ok = await confirmDialog({ title: 'Quit Kestrelmark?', message: UNSAVED, confirmLabel: 'Quit' });
  if (!ok) return;
  try {
    await api.quit();
  } catch (err) {
    // A refusal that the server answered (for example "quit is not
    // available") means the program is still running: say so and stay.
    if (err instanceof AuthError || typeof err.status === 'number') {
      handleError(err);
      return;
    }
    // No answer at all: the server may close the connection as it stops.
  }
  setSignedOut();
  dropFrame();
  showStopped(ctrl);
}

function plusActions() {
  const actions = [];
  for (const p of registered()) {
    if (typeof p.actions !== 'function') continue;
    try {
      const list = p.actions(appHost);
      if (Array.isArray(list)) actions.push(...list.filter((a) => a && typeof a === 'object'));
    } catch (err) {
      toast(err && err.message ? err.message : String(err));
    }
  }
  const keys = new Set(actions.map((a) => a.key));
  const placeholders = PLUS_FEATURES.filter((f) => !keys.has(f.key));
  return { actions, placeholders };
}

function plusDialog(f) {
  return modal('plus', (close, dlg) => {
    const ok = h('button', { type: 'button', class: 'btn primary', onclick: () => close(true) }, 'OK');
    dlg.setAttribute('aria-labelledby', 'plus-title');
    mount(dlg,
      h('h2', { id: 'plus-title', class: 'dialog-title' }, f.title, ' ', plusTag()),
      h('p', { class: 'dialog-text' }, f.text),
      h('p', { class: 'muted' }, 'This is part of Kestrelmark Plus. Find out more at ', h('span', { class: 'mono' }, PLUS_ADDRESS), '.'),
      h('div', { class: 'dialog-actions' }, ok));
    return ok;
  });
}

function menuEntriesFor(place, actions, placeholders) {
  const out = [];
  for (const a of actions) {
    if (a.place === place && a.label) out.push({ label: String(a.label), sub: a.sub ? String(a.sub) : '', icon: a.icon, run: () => a.run && a.run() });
  }
  for (const f of placeholders) {
    if (f.place === place) out.push({ label: f.label, sub: f.sub, icon: f.icon, plus: true, run: () => plusDialog(f) });
  }
  return out;
}

async function exportWorkbook() {
  if (exporting) return;
  exporting = true;
  try {
    await download('/api/export/xlsx' + workbookQuery());
  } catch (err) {
    handleError(err);
  } finally {
    exporting = false;
  }
}

function serverName() {
  const src = S.info && S.info.source;
  return src && typeof src.server === 'string' ? src.server : (S.overview && S.overview.server) || '';
}

function renderApp() {
  const live = !!(S.info && S.info.live);
  const filter = h('input', {
    type: 'search', class: 'filter-input', id: 'filter', 'aria-label': 'Filter rows',
    autocomplete: 'off', spellcheck: 'false',
    oninput: (e) => onFilterInput(e.target.value),
  });
  const filterBox = h('div', { class: 'filter' },
    h('label', { class: 'filter-field', for: 'filter' }, icon('search', 17), filter), filterHelp());
  const { actions, placeholders } = plusActions();
  const bar = [];
  if (live) {
    bar.push(h('button', { type: 'button', class: 'icon-btn', title: 'Refresh: scan ' + serverName() + ' again', 'aria-label': 'Refresh', onclick: () => refresh() }, icon('refresh')));
  }
  for (const a of actions) if (a.node instanceof Node) bar.push(a.node);
  for (const f of placeholders) {
    if (f.place !== 'bar') continue;
    bar.push(h('button', { type: 'button', class: 'btn bar-btn', title: f.title + ' (Kestrelmark Plus)', onclick: () => plusDialog(f) },
      icon(f.icon, 18), h('span', { class: 'btn-label' }, f.label), plusTag()));
  }
  const exportMenu = menuButton({ class: 'btn primary split-caret', title: 'More ways to export', 'aria-label': 'More ways to export' }, icon('caret', 16), () => {
    const cur = S.route.name === 'view' ? S.views.find((v) => v.id === S.route.id) : null;
    return [
      { header: 'Take it with you' },
      { label: 'Excel workbook', sub: 'Every view, one sheet each (.xlsx)', icon: 'table', run: exportWorkbook },
      cur && cur.collected ? { label: 'CSV of this view', sub: 'Every row of ' + cur.label, icon: 'download', run: () => download('/api/export/csv/' + encodeURIComponent(cur.id)).catch(handleError) } : null,
      ...menuEntriesFor('export', actions, placeholders),
      { separator: true },
      { label: 'Save scan', sub: 'A .json file to open in Kestrelmark later', icon: 'save', run: () => download('/api/export/json').catch(handleError) },
    ];
  });
  bar.push(h('span', { class: 'split' },
    h('button', { type: 'button', class: 'btn primary split-main', title: 'Every view, one sheet each', onclick: exportWorkbook }, icon('download', 18), h('span', { class: 'btn-label' }, 'Export to Excel')),
    exportMenu));
  bar.push(menuButton({ class: 'icon-btn', title: 'More', 'aria-label': 'More' }, icon('more'), () => {
    const more = menuEntriesFor('more', actions, placeholders);
    const isLive = !!(S.info && S.info.live);
    const network = !!(S.info && S.info.network);
    return [
      isLive ? { label: 'Refresh', sub: 'Scan ' + serverName() + ' again', icon: 'refresh', run: refresh } : null,
      more.length ? { header: 'Scans' } : null,
      ...more,
      { separator: true },
      {
        label: isLive ? 'Disconnect' : 'Close scan',
        sub: network ? 'Back to the connect screen, for everyone signed in' : 'Back to the connect screen. Quit is in the footer.',
        icon: 'exit',
        run: disconnect,
      },
    ];
  }));

  const navList = h('nav', { class: 'nav-list', 'aria-label': 'Views' });
  const navFind = h('input', {
    type: 'search', class: 'nav-find', placeholder: 'Find a view…', 'aria-label': 'Find a view', autocomplete: 'off', spellcheck: 'false',
    oninput: (e) => { S.navQuery = e.target.value; renderNav(); },
  });
  const pendingChip = h('div', { class: 'pending-chip', title: 'Large datastores can take several minutes. Everything else is ready.', hidden: true },
    h('span', { class: 'spinner small', 'aria-hidden': 'true' }), 'Listing datastore files…');
  const sourceBox = h('div', { class: 'source-box' });
  const main = h('main', { class: 'main', id: 'main', tabindex: '-1' });
  const toTop = h('button', { type: 'button', class: 'to-top', title: 'Back to top', 'aria-label': 'Back to top', hidden: true, onclick: scrollAllTop }, icon('top'));
  const liveRegion = h('div', { class: 'sr-only', 'aria-live': 'polite', role: 'status' });
  // On narrow screens the sidebar folds away behind a menu button.
  const navToggle = h('button', {
    type: 'button', class: 'icon-btn nav-toggle', 'aria-label': 'Views', title: 'Views', 'aria-expanded': 'false', 'aria-controls': 'sidebar',
    onclick: () => setNavOpen(!shell.frame.classList.contains('nav-open')),
  }, icon('table'));
  const skip = h('a', { href: '#main', class: 'skip', onclick: (e) => { e.preventDefault(); main.focus(); } }, 'Skip to content');

  const frame = h('div', { class: 'frame' },
    skip,
    h('header', { class: 'topbar' }, navToggle, brand(), filterBox, h('div', { class: 'actions' }, bar)),
    h('div', { class: 'body' },
      h('aside', { class: 'sidebar', id: 'sidebar' },
        h('div', { class: 'nav-find-box' }, navFind),
        navList,
        h('div', { class: 'side-foot' }, pendingChip, sourceBox)),
      main),
    footer(),
    toTop,
    liveRegion);
  mount(appEl(), frame);
  shell = { frame, navToggle, filter, filterBox, navList, main, pendingChip, sourceBox, toTop, liveRegion, tableArea: null, detailArea: null, tableScroll: null };
  main.addEventListener('scroll', updateToTop, { passive: true });
  renderSource();
  renderPendingChip();
}

// The filter's syntax, in a small popover beside the box.
const FILTER_SYNTAX = [
  ['windows prod', 'rows with both words, anywhere in the row'],
  ['"prod b"', 'the exact phrase'],
  ['host:esx-01', 'the word in one column (its name or the start of it)'],
  ['free%<15', 'numbers: > < >= <=, in the unit the cells show (memory>16 is 16 GiB) or with a unit such as 1TiB, 30d, 2GHz'],
  ['"in use">1TiB', 'quote a column name that has spaces'],
  ['-template', 'leave out rows with the word'],
];

function filterHelp() {
  return popover({ class: 'icon-btn filter-help-btn', title: 'Filter syntax', 'aria-label': 'Filter syntax' }, icon('info', 17), (pop) => {
    pop.classList.add('filter-pop');
    mount(pop,
      h('p', { class: 'filter-pop-title' }, 'Filter syntax'),
      h('dl', { class: 'filter-syntax' }, FILTER_SYNTAX.map(([code, text]) => [h('dt', { class: 'mono' }, code), h('dd', null, text)])),
      h('p', { class: 'muted small' }, 'Words also find what only the details show, such as a VM’s IP addresses and DNS name. Sizes count in 1024s.'));
  });
}

function setNavOpen(open) {
  if (!shell) return;
  shell.frame.classList.toggle('nav-open', open);
  shell.navToggle.setAttribute('aria-expanded', open ? 'true' : 'false');
}

function renderSource() {
  if (!shell) return;
  const src = (S.info && S.info.source) || {};
  const kind = typeof src.kind === 'string' ? src.kind : '';
  const word = KIND_WORDS[kind] || kind;
  const at = S.overview && S.overview.collectedAt ? S.overview.collectedAt : '—';
  shell.sourceBox.title = typeof src.fullName === 'string' ? src.fullName : '';
  mount(shell.sourceBox,
    h('div', { class: 'source-server' }, h('span', { class: 'dot' + (kind === 'live' ? ' live' : '') }), h('span', { class: 'mono' }, serverName())),
    h('div', { class: 'source-line' }, word + ' · ' + at),
    kind !== 'live' && kind !== 'demo' ? h('div', { class: 'source-line' }, 'Ages as of this scan') : null,
    sourceMarks());
}

// What the edition's modules add under the source (a source that could not
// be refreshed, say), one warning line each.
function sourceMarks() {
  const lines = [];
  for (const p of registered()) {
    if (typeof p.sourceLines !== 'function') continue;
    try {
      const got = p.sourceLines(appHost);
      if (Array.isArray(got)) lines.push(...got.filter((l) => typeof l === 'string' && l));
    } catch (err) {
      toast(err && err.message ? err.message : String(err));
    }
  }
  return lines.map((l) => h('div', { class: 'source-line source-warn' }, l));
}

function renderPendingChip() {
  if (!shell) return;
  const p = S.info && Array.isArray(S.info.pending) ? S.info.pending : [];
  shell.pendingChip.hidden = p.length === 0;
}

function scrollTops() {
  return [document.scrollingElement, shell && shell.main, shell && shell.tableScroll].filter(Boolean);
}

function updateToTop() {
  if (!shell) return;
  shell.toTop.hidden = !scrollTops().some((el) => el.scrollTop >= 600);
}

function scrollAllTop() {
  const smooth = !matchMedia('(prefers-reduced-motion: reduce)').matches;
  for (const el of scrollTops()) el.scrollTo({ top: 0, behavior: smooth ? 'smooth' : 'auto' });
}

addEventListener('scroll', updateToTop, { passive: true });

// ----- sidebar -----

function renderNav() {
  if (!shell) return;
  const focusedKey = document.activeElement && shell.navList.contains(document.activeElement) ? document.activeElement.getAttribute('data-key') : null;
  const edGroups = [];
  for (const p of registered()) if (Array.isArray(p.groups)) edGroups.push(...p.groups);
  const order = groupOrder(edGroups, S.views);
  const q = S.navQuery.trim();
  const groups = order.map((g) => ({ name: g, entries: S.views.filter((v) => v.group === g).map((v) => ({ key: 'view:' + v.id, label: v.label, tab: v.tab, route: { name: 'view', id: v.id } })) }));
  groups.push({
    name: 'Kestrelmark',
    entries: [
      { key: 'page:logs', label: 'Live log', tab: 'log', route: { name: 'logs' } },
      { key: 'page:support', label: 'Help & feedback', tab: 'support', route: { name: 'support' } },
    ],
  });
  const isCurrent = (r) => S.route.name === r.name && (r.name !== 'view' || S.route.id === r.id);
  // With no view or page current (an unknown view id), the Overview entry is lit.
  const homeLit = S.route.name === 'overview' || (S.route.name === 'view' && !S.views.some((v) => v.id === S.route.id));
  const out = [];
  out.push(h('button', {
    type: 'button', class: 'nav-item nav-overview' + (homeLit ? ' active' : ''), 'data-key': 'overview',
    'aria-current': S.route.name === 'overview' ? 'page' : null, onclick: () => go(''),
  }, icon('home', 18), h('span', { class: 'nav-label' }, 'Overview')));
  let any = false;
  for (const g of groups) {
    const list = g.entries.filter((e) => navMatches(e.label, e.tab, q));
    if (!list.length) continue;
    any = true;
    const open = q ? true : S.openGroups.has(g.name);
    out.push(h('div', { class: 'nav-group' + (open ? ' open' : '') },
      h('button', {
        type: 'button', class: 'nav-group-head', 'aria-expanded': open ? 'true' : 'false', 'data-key': 'group:' + g.name,
        onclick: () => {
          if (S.openGroups.has(g.name)) S.openGroups.delete(g.name);
          else S.openGroups.add(g.name);
          renderNav();
        },
      }, icon('chevron', 16), h('span', { class: 'nav-group-name' }, g.name), h('span', { class: 'nav-count' }, list.length)),
      open ? h('div', { class: 'nav-entries' }, list.map((e) => h('button', {
        type: 'button', class: 'nav-item' + (isCurrent(e.route) ? ' active' : ''), 'data-key': e.key,
        'aria-current': isCurrent(e.route) ? 'page' : null,
        onclick: () => {
          if (e.route.name === 'view') go(e.route.id);
          else location.hash = '#/' + e.route.name;
        },
      }, h('span', { class: 'nav-label' }, e.label), h('span', { class: 'nav-tab mono' }, e.tab)))) : null));
  }
  if (!any) out.push(h('p', { class: 'nav-empty' }, 'No views match.'));
  mount(shell.navList, out);
  if (focusedKey) {
    const b = [...shell.navList.querySelectorAll('[data-key]')].find((el) => el.getAttribute('data-key') === focusedKey);
    if (b) b.focus();
  }
}

// ----- routing -----

function onRoute() {
  if (!shell) return;
  setNavOpen(false);
  stopLogPolling();
  shell.main.scrollTop = 0;
  const route = parseRoute(location.hash);
  // The filter and sort come from the address, so Back and reloads keep them.
  S.query = route.q || '';
  S.sort = [];
  S.picks = [];
  S.selected = -1;
  S.current = null;
  S.cursor = -1;
  S.source = null;
  S.loadingKey = null;
  rowsLoad++;
  clearTimeout(filterTimer);
  shell.filter.value = S.query;
  shell.tableArea = null;
  shell.detailArea = null;
  shell.tableScroll = null;
  S.route = route;
  let summary = null;
  if (route.name === 'view') {
    summary = S.views.find((v) => v.id === route.id) || null;
    if (summary) S.openGroups.add(summary.group);
  } else if (route.name === 'logs' || route.name === 'support') {
    S.openGroups.add('Kestrelmark');
  }
  renderNav();
  const filterOn = (route.name === 'view' && !!summary) || (route.name === 'logs' && mode !== 'login');
  shell.filter.disabled = !filterOn;
  shell.filterBox.classList.toggle('disabled', !filterOn);
  shell.filter.placeholder = route.name === 'logs' ? 'Filter log lines…'
    : filterOn ? 'Filter rows in this view — VM, host, datastore, IP…' : 'Open a view to filter its rows';
  updateToTop();
  const main = shell.main;
  if (route.name === 'logs') return renderLogs(ctrl, main);
  if (route.name === 'support') return renderHelp(ctrl, main);
  if (route.name === 'overview') return renderOverview(ctrl, main);
  if (!summary) {
    mount(main, h('div', { class: 'page' }, h('h1', null, 'View not found'), h('p', null, h('a', { href: '#/overview' }, 'Back to Overview'))));
    return;
  }
  if (summary.count > LARGE_VIEW && !offersPicks(summary)) {
    openLarge(summary);
    return;
  }
  const cached = S.cache.get(route.id);
  if (cached) {
    S.cache.show(route.id);
    showView(cached);
    return;
  }
  mount(main, h('div', { class: 'page loading' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('p', null, 'Loading ' + summary.label + '…')));
  const gen = S.cache.generation;
  const want = route.id;
  const frame = shell;
  api.view(want).then((view) => {
    prepareView(view, true);
    // The search texts follow once the table is on screen.
    setTimeout(() => { if (!view.search) addSearch(view); }, 50);
    if (S.cache.generation === gen) S.cache.show(want, view);
    if (shell !== frame || S.route.name !== 'view' || S.route.id !== want) return;
    showView(view);
  }, (err) => viewFailed(err, frame, summary));
}

// viewFailed shows why a view could not be fetched, unless the user has
// gone elsewhere meanwhile.
async function viewFailed(err, frame, summary) {
  const gone = () => shell !== frame || S.route.name !== 'view' || S.route.id !== summary.id;
  if (gone()) return;
  if (err instanceof AuthError) return handleError(err);
  if (err.status === 409) {
    try {
      const st = await api.state();
      if (!st.loaded) {
        S.info = st;
        return showConnect(ctrl);
      }
    } catch (e2) {
      if (e2 instanceof AuthError) return handleError(e2);
    }
  }
  if (err.status === 404) {
    // The report changed under this page (another user ended a comparison
    // or removed a source): show what there is now.
    toast('The report changed, so ' + summary.label + ' is no longer there.');
    return sync().catch(handleError);
  }
  if (gone()) return;
  mount(shell.main, h('div', { class: 'page' }, h('h1', null, summary.label), h('p', { class: 'alert', role: 'alert' }, 'Could not load this view: ' + err.message)));
}

// A large view is never fetched whole: its first window brings the head
// (columns, units, counts, revision), and the rows follow in windows as they
// come into sight, filtered and sorted by the server.
function openLarge(summary) {
  const main = shell.main;
  mount(main, h('div', { class: 'page loading' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('p', null, 'Loading ' + summary.label + '…')));
  const frame = shell;
  const want = summary.id;
  api.viewWindow(want, { offset: 0, limit: WINDOW_ROWS }).then((first) => {
    if (shell !== frame || S.route.name !== 'view' || S.route.id !== want) return;
    const view = {
      id: first.id, group: first.group, label: first.label, tab: first.tab, description: first.description,
      columns: Array.isArray(first.columns) ? first.columns : [], units: first.units, collected: first.collected,
      note: first.note, partial: first.partial, rev: first.rev, rows: [], remote: true, picked: new Map(),
      leadColumns: first.leadColumns, titleColumn: first.titleColumn, optional: first.optional,
    };
    S.current = view;
    S.sort = parseSort(S.route.sort, view.columns);
    // Unfiltered and unsorted, the first window is already the start.
    if (!S.query.trim() && !S.sort.length) {
      S.source = new RemoteRows(windowFetcher(view, '', ''), first);
      S.source.key = rowsKey(view);
    }
    renderView(view);
    shell.main.focus({ preventScroll: true });
  }, (err) => viewFailed(err, frame, summary));
}

function showView(view) {
  if (!shell) return;
  S.current = view;
  S.source = null;
  S.sort = parseSort(S.route.sort, view.columns);
  renderView(view);
  shell.main.focus({ preventScroll: true });
}

addEventListener('hashchange', () => {
  // A pasted private or launch link starts over with it.
  if (/^#(boot|token)=/.test(location.hash)) {
    start(false);
    return;
  }
  if (shell) onRoute();
});

// ----- a table view -----

function isPending(id) {
  return !!(S.info && Array.isArray(S.info.pending) && S.info.pending.includes(id));
}

function renderView(view) {
  const main = shell.main;
  let notice = null;
  if (view.collected && view.partial) notice = view.partial;
  else if (!view.collected) {
    notice = isPending(view.id)
      ? 'Still listing files on your datastores. This view fills in by itself when that is done, and you will get a notice.'
      : 'Not collected in this scan. ' + (view.note || 'This scan did not include this information.');
  }
  const filters = viewFilters(view);
  const tableArea = h('div', { class: 'table-panel' });
  const detailArea = h('aside', { class: 'detail-panel', hidden: true, 'aria-label': 'Row details' });
  shell.tableArea = tableArea;
  shell.detailArea = detailArea;
  mount(main, h('div', { class: 'page view-page' },
    h('div', { class: 'view-head' },
      h('div', { class: 'view-head-text' },
        h('div', { class: 'eyebrow' }, view.group || ''),
        h('h1', { class: 'view-title' }, view.label || view.id, ' ', h('span', { class: 'tab-badge mono', title: 'The view’s short tab name' }, 'tab ', view.tab || '')),
        h('p', { class: 'view-desc' }, view.description || '')),
      h('div', { class: 'view-tools' }, columnChooser(view), csvMenu(view))),
    notice ? h('p', { class: 'notice' + (view.collected ? ' notice-warn' : '') }, notice) : null,
    filters,
    h('div', { class: 'view-body' }, tableArea, detailArea)));
  renderTable();
}

// offersPicks: whether an edition offers column filters for the view. Their
// choices are a column's distinct values, so such a view is held whole.
function offersPicks(summary) {
  return registered().some((p) => {
    if (typeof p.viewFilters !== 'function') return false;
    try {
      const list = p.viewFilters({ id: summary.id, label: summary.label, group: summary.group, columns: [], rows: [] }, appHost);
      return Array.isArray(list) && list.length > 0;
    } catch {
      return false;
    }
  });
}

// Column filters that edition modules offer for a view (viewFilters(view,
// host) giving [{label, column}] with a column name): one choice box each,
// "All" and the column's distinct values.
function viewFilters(view) {
  // The choices are a column's distinct values: only a view held whole has them.
  if (view.remote) return null;
  const wanted = [];
  for (const p of registered()) {
    if (typeof p.viewFilters !== 'function') continue;
    try {
      const list = p.viewFilters(view, appHost);
      if (Array.isArray(list)) wanted.push(...list.filter((f) => f && typeof f === 'object'));
    } catch (err) {
      toast(err && err.message ? err.message : String(err));
    }
  }
  const boxes = [];
  for (const f of wanted) {
    const col = view.columns.indexOf(f.column);
    if (col < 0 || boxes.some((b) => b.col === col)) continue;
    const label = String(f.label || f.column);
    // The builder takes no value attribute: an option's value is set as a property.
    const choice = (value, text) => {
      const o = h('option', null, text);
      o.value = value;
      return o;
    };
    const select = h('select', { class: 'filter-select', 'data-col': col, 'aria-label': 'Filter by ' + label.toLowerCase() },
      choice('', 'All'), columnChoices(view, col).map((v) => choice(v, v)));
    const picked = S.picks.find((p) => p.col === col);
    if (picked) select.value = picked.value;
    select.addEventListener('change', () => {
      S.picks = S.picks.filter((p) => p.col !== col);
      if (select.value !== '') S.picks.push({ col, value: select.value });
      const n = renderTable();
      if (shell) shell.liveRegion.textContent = n + (n === 1 ? ' row matches' : ' rows match');
    });
    boxes.push({ col, node: h('label', { class: 'filter-field' }, h('span', null, label), select) });
  }
  return boxes.length ? h('div', { class: 'view-filters' }, boxes.map((b) => b.node)) : null;
}

// The view's CSV: every row as the server holds it, or the rows shown (the
// filter and sort of this page, and only the columns shown) through the
// same writer on the server.
function csvMenu(view) {
  const path = '/api/export/csv/' + encodeURIComponent(view.id);
  return menuButton({ class: 'btn csv-btn', title: 'Export this view as CSV' }, [icon('download', 18), h('span', { class: 'btn-label' }, 'Export CSV'), icon('caret', 14)], () => {
    const src = S.current === view && S.source ? S.source : null;
    const rows = view.remote ? null : visibleRows(view, S.sort, S.query, pickFilter(view, S.picks));
    const count = rows ? rows.length : src ? src.count : 0;
    const filtered = count !== (rows ? view.rows.length : src ? src.total : 0) || S.sort.length > 0;
    // A view served in windows names its filter and sort; the server writes
    // the rows its windows show.
    const body = rows ? { rev: view.rev, rows, columns: shownColumns(view) }
      : { rev: view.rev, q: S.query.trim(), sort: sortText(S.sort, view.columns), columns: shownColumns(view) };
    return [
      { label: 'All rows', sub: 'Every row of ' + view.label + ', every column', icon: 'table', run: () => download(path).catch(handleError) },
      {
        label: 'Rows shown',
        sub: count + (count === 1 ? ' row' : ' rows') + (filtered ? ' as filtered and sorted' : '') + ', columns shown',
        icon: 'download',
        run: () => download(path, body).catch((err) => (err && err.status === 412 ? staleView(view) : handleError(err))),
      },
    ];
  });
}

// Hidden columns, per view, are kept where the theme is kept: by the server
// when it holds the preferences, otherwise in this browser.
const COLUMNS_KEY = 'kestrelmark.columns';

function hiddenColumns(id) {
  let all = null;
  if (serverPrefs || (S.info && S.info.prefs)) {
    all = S.info && S.info.prefs ? S.info.prefs.columns : null;
  } else {
    try {
      all = JSON.parse(localStorage.getItem(COLUMNS_KEY) || 'null');
    } catch {
      all = null;
    }
  }
  const list = all && typeof all === 'object' && Object.prototype.hasOwnProperty.call(all, id) ? all[id] : null;
  return Array.isArray(list) ? list.filter((n) => typeof n === 'string') : [];
}

function keepHiddenColumns(id, names) {
  if (serverPrefs || (S.info && S.info.prefs)) {
    if (S.info && S.info.prefs) {
      const cols = Object.assign(Object.create(null), S.info.prefs.columns || {});
      if (names.length) cols[id] = names;
      else delete cols[id];
      S.info.prefs.columns = cols;
    }
    api.setPrefs({ columns: { [id]: names } }).catch((err) => { if (err instanceof AuthError) handleError(err); });
    return;
  }
  try {
    const all = JSON.parse(localStorage.getItem(COLUMNS_KEY) || '{}') || {};
    if (names.length) all[id] = names;
    else delete all[id];
    localStorage.setItem(COLUMNS_KEY, JSON.stringify(all));
  } catch {
    // Storage refused: the choice holds for this page only.
  }
}

// A view's last `optional` columns are shown only when picked; the list
// kept per view then names them with a leading "+" beside the hidden ones.
function isOptional(view, j) {
  const n = Number.isInteger(view.optional) ? view.optional : 0;
  return n > 0 && j >= view.columns.length - n;
}

// shownColumns: the positions of the columns on screen, in the view's order;
// at least the first one.
function shownColumns(view) {
  const kept = hiddenColumns(view.id);
  const hidden = new Set(kept.filter((n) => !n.startsWith('+')));
  const picked = new Set(kept.filter((n) => n.startsWith('+')).map((n) => n.slice(1)));
  const out = [];
  view.columns.forEach((c, j) => {
    if (isOptional(view, j) ? picked.has(c) : !hidden.has(c)) out.push(j);
  });
  return out.length ? out : [0];
}

// The workbook holds a view's optional columns that are shown.
function workbookQuery() {
  const ids = new Set();
  let all = null;
  if (serverPrefs || (S.info && S.info.prefs)) all = S.info && S.info.prefs ? S.info.prefs.columns : null;
  else {
    try {
      all = JSON.parse(localStorage.getItem(COLUMNS_KEY) || 'null');
    } catch {
      all = null;
    }
  }
  if (all && typeof all === 'object') for (const id of Object.keys(all)) ids.add(id);
  const parts = [];
  for (const id of ids) {
    const picked = hiddenColumns(id).filter((n) => n.startsWith('+')).map((n) => n.slice(1));
    if (picked.length) parts.push('shown-' + encodeURIComponent(id) + '=' + encodeURIComponent(picked.join('|')));
  }
  return parts.length ? '?' + parts.join('&') : '';
}

// The column chooser: a check box per column; the last one shown cannot be
// hidden.
function columnChooser(view) {
  const fill = (pop) => {
    pop.classList.add('col-pop');
    const shown = new Set(shownColumns(view));
    mount(pop, view.columns.map((c, j) => h('label', { class: 'col-choice' },
      h('input', {
        type: 'checkbox', checked: shown.has(j), disabled: shown.has(j) && shown.size === 1, 'data-col': j,
        onchange: (e) => {
          const kept = new Set(hiddenColumns(view.id));
          // An optional column is kept as picked ("+name"), any other as hidden.
          const name = isOptional(view, j) ? '+' + c : c;
          if (e.target.checked === isOptional(view, j)) kept.add(name);
          else kept.delete(name);
          keepHiddenColumns(view.id, view.columns.flatMap((n, k) => (isOptional(view, k) ? ['+' + n] : [n])).filter((n) => kept.has(n)));
          fill(pop);
          renderTable();
          const again = pop.querySelector('input[data-col="' + j + '"]');
          if (again) again.focus();
        },
      }),
      h('span', null, c))));
  };
  return popover({ class: 'btn col-btn', title: 'Choose the columns shown' }, [icon('table', 18), h('span', { class: 'btn-label' }, 'Columns')], fill);
}

// Number cells read right-aligned, their leading number grouped in the
// reader's locale; dates stay as written.
function isNumberCell(c, unit) {
  return c && typeof c.n === 'number' && unit !== 'date';
}

// ----- the rows of a table -----

// The filter, sort and column picks the shown rows were made for.
function rowsKey(view) {
  return JSON.stringify([S.query.trim(), sortText(S.sort, view.columns), S.picks]);
}

// A fetch of windows of one filter and sort, tied to the view's revision.
function windowFetcher(view, q, sort) {
  return (offset, limit) => api.viewWindow(view.id, { offset, limit, q, sort, rev: view.rev });
}

let rowsLoad = 0;

// loadRows asks the server for the first window of the shown view's rows in
// its filter and sort, then draws them (the header that was sorted keeps the
// focus); a newer request wins. `then` gets the number of matching rows.
function loadRows(view, then, focusHeader) {
  const me = ++rowsLoad;
  const key = rowsKey(view);
  const frame = shell;
  const fetchWindow = windowFetcher(view, S.query.trim(), sortText(S.sort, view.columns));
  S.loadingKey = key;
  fetchWindow(0, WINDOW_ROWS).then((first) => {
    if (me !== rowsLoad || shell !== frame || S.current !== view) return;
    S.source = new RemoteRows(fetchWindow, first);
    S.source.key = key;
    S.cursor = S.selected >= 0 ? S.source.positionOf(S.selected) : -1;
    const a = document.activeElement;
    const inTable = !a || a === document.body || (shell.tableArea && shell.tableArea.contains(a));
    const n = renderTable(inTable ? focusHeader : undefined);
    if (then) then(n);
  }, (err) => {
    if (me === rowsLoad) S.loadingKey = null;
    windowFailed(view, err);
  });
}

function windowFailed(view, err) {
  if (err instanceof AuthError) return handleError(err);
  if (err && err.status === 412) return staleView(view);
  if (shell && S.current === view) toast(err && err.message ? err.message : String(err));
}

// staleView: the report was replaced since the view was fetched.
function staleView(view) {
  S.cache.clear();
  if (shell && S.current === view) {
    toast('The scan was updated, so this view was reloaded.');
    onRoute();
  }
}

// The height of a drawn row, measured on the first rows drawn of a view.
let rowPx = 33;
let rowPxView = null;
let drawQueued = false;

function viewHeight(scroll) {
  const head = scroll.querySelector('thead');
  return Math.max(1, scroll.clientHeight - (head ? head.offsetHeight : 0));
}

function renderTable(focusHeader, focusRow) {
  const view = S.current;
  if (!view || !shell || !shell.tableArea) return 0;
  let waiting = false;
  if (!view.remote) {
    S.source = new LocalRows(view, visibleRows(view, S.sort, S.query, pickFilter(view, S.picks)));
  } else if (!S.source || S.source.key !== rowsKey(view)) {
    // A new filter or sort: the server makes its order; the rows drawn so
    // far stay until the first window arrives.
    if (S.loadingKey !== rowsKey(view)) loadRows(view, S.onRows, focusHeader);
    waiting = true;
    if (!S.source) {
      mount(shell.tableArea, h('div', { class: 'page loading' }, h('span', { class: 'spinner', 'aria-hidden': 'true' })));
      return -1;
    }
  }
  const src = S.source;
  const key = waiting ? shell.tableKey : rowsKey(view);
  // The scroll position stays when only the columns or the details change.
  const keepTop = shell.tableScroll && shell.tableKey === key ? shell.tableScroll.scrollTop : 0;
  const cols = view.columns;
  const shown = shownColumns(view);
  const units = Array.isArray(view.units) ? view.units : [];
  const many = S.sort.length > 1;
  const head = h('tr', { 'aria-rowindex': '1' }, shown.map((j) => {
    const c = cols[j];
    const at = S.sort.findIndex((k) => k.col === j);
    const sorted = at >= 0 ? S.sort[at].dir : 0;
    return h('th', {
      scope: 'col', tabindex: '0', 'data-col': j, class: units[j] && units[j] !== 'date' ? 'num' : null,
      'aria-sort': sorted === 1 ? 'ascending' : sorted === -1 ? 'descending' : 'none',
      title: 'Sort by ' + c + '. Shift+click to sort by it next.',
      onclick: (e) => sortBy(j, e.shiftKey),
      onkeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); sortBy(j, e.shiftKey); } },
    }, h('span', { class: 'th-inner' }, h('span', null, c), icon(sorted === 1 ? 'up' : sorted === -1 ? 'down' : 'sort', 14),
      many && at >= 0 ? h('span', { class: 'sort-rank', 'aria-label': 'sort key ' + (at + 1) }, String(at + 1)) : null));
  }));
  const tbody = h('tbody', { onclick: onRowClick, onkeydown: onRowKey });
  const scroll = h('div', { class: 'table-scroll' },
    h('table', { class: 'grid', 'aria-rowcount': String(src.count + 1) }, h('thead', null, head), tbody));
  scroll.addEventListener('scroll', () => {
    updateToTop();
    queueRows();
  }, { passive: true });
  const foot = h('div', { class: 'table-foot' },
    h('span', { class: 'foot-count' }, footText(src.count, src.total)),
    h('span', { class: 'foot-hint muted' }, 'Click a row (or press Enter) for full details'));
  mount(shell.tableArea, scroll, foot);
  shell.tableScroll = scroll;
  shell.tbody = tbody;
  shell.tableKey = key;
  if (keepTop) scroll.scrollTop = keepTop;
  if (S.cursor >= src.count) S.cursor = -1;
  drawRows();
  if (focusHeader !== undefined) {
    const th = scroll.querySelector('th[data-col="' + focusHeader + '"]');
    if (th) th.focus();
  }
  if (focusRow !== undefined) {
    const tr = scroll.querySelector('tr[data-row="' + focusRow + '"]');
    if (tr) tr.focus();
  }
  renderDetail();
  return waiting ? -1 : src.count;
}

function queueRows() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    drawRows();
  });
}

function spacerRow(px, span) {
  const td = h('td', { colspan: span });
  td.style.height = px + 'px';
  return h('tr', { class: 'spacer', 'aria-hidden': 'true' }, td);
}

// drawRows draws the rows in sight (and a margin) between two spacers that
// give the scroll area the height of every matching row; rows of windows
// not fetched yet show as placeholders until they arrive.
function drawRows() {
  const view = S.current;
  const src = S.source;
  if (!view || !src || !shell || !shell.tbody) return;
  const scroll = shell.tableScroll;
  const tbody = shell.tbody;
  const shown = shownColumns(view);
  const units = Array.isArray(view.units) ? view.units : [];
  if (!src.count) {
    const q = S.query.trim();
    const text = q ? 'No rows match “' + q + '”.'
      : S.picks.length ? 'No rows match these filters.'
      : view.collected ? 'Nothing to show — this scan has no rows for this view.' : 'Not collected for this scan.';
    mount(tbody, h('tr', { class: 'empty-row' }, h('td', { colspan: Math.max(shown.length, 1) }, text)));
    return;
  }
  // Printing draws every matching row of a view held whole.
  const r = printing && !src.remote ? { start: 0, end: src.count, top: 0, bottom: 0 }
    : visibleRange(src.count, rowPx, scroll.scrollTop, viewHeight(scroll));
  const fetching = src.ensure(r.start, r.end);
  if (fetching) {
    fetching.then(() => { if (S.source === src) queueRows(); }, (err) => windowFailed(view, err));
  }
  const active = document.activeElement;
  const focusedPos = active && tbody.contains(active) && active.hasAttribute('data-pos') ? Number(active.getAttribute('data-pos')) : -1;
  let tabPos = -1;
  for (let k = r.start; k < r.end && tabPos < 0; k++) if (src.has(k) && src.index(k) === S.selected) tabPos = k;
  if (tabPos < 0) tabPos = S.cursor >= r.start && S.cursor < r.end ? S.cursor : r.start;
  const out = [];
  if (r.top) out.push(spacerRow(r.top, shown.length));
  for (let k = r.start; k < r.end; k++) {
    const row = src.row(k);
    if (!row) {
      out.push(h('tr', { class: 'loading-row', tabindex: k === tabPos ? '0' : '-1', 'data-pos': k, 'aria-rowindex': String(k + 2) },
        h('td', { colspan: shown.length }, h('span', { class: 'muted' }, '…'))));
      continue;
    }
    const i = src.index(k);
    const cells = row.cells || [];
    const isSel = i === S.selected;
    out.push(h('tr', {
      class: isSel ? 'selected' : null, tabindex: k === tabPos ? '0' : '-1', 'data-row': i, 'data-pos': k,
      'aria-selected': isSel ? 'true' : 'false', 'aria-rowindex': String(k + 2),
    }, shown.map((j) => {
      const c = cells[j] || { t: '' };
      const number = isNumberCell(c, units[j]);
      return h('td', { class: number ? 'num' : null }, pill(number ? groupDigits(String(c.t ?? '')) : c.t, c.tone));
    })));
  }
  if (r.bottom) out.push(spacerRow(r.bottom, shown.length));
  mount(tbody, out);
  if (focusedPos >= 0) {
    const tr = tbody.querySelector('tr[data-pos="' + focusedPos + '"]');
    if (tr) tr.focus({ preventScroll: true });
  }
  // The first rows drawn of a view give the row height the scroll area uses.
  if (rowPxView !== view && !printing) {
    const drawn = [...tbody.querySelectorAll('tr[data-row]')];
    if (drawn.length) {
      const px = drawn.reduce((sum, tr) => sum + tr.getBoundingClientRect().height, 0) / drawn.length;
      rowPxView = view;
      if (px > 0 && Math.abs(px - rowPx) > 0.25) {
        rowPx = px;
        drawRows();
      }
    }
  }
}

// moveCursor puts the keyboard's row cursor on position k: the row is
// scrolled into sight, drawn (fetched first when it is not yet here),
// focused and selected.
function moveCursor(k) {
  const src = S.source;
  const scroll = shell && shell.tableScroll;
  if (!src || !scroll || !src.count) return;
  k = Math.max(0, Math.min(src.count - 1, k));
  S.cursor = k;
  scroll.scrollTop = scrollFor(k, src.count, rowPx, scroll.scrollTop, viewHeight(scroll));
  drawRows();
  const land = () => {
    if (!shell || S.source !== src || S.cursor !== k) return;
    const tr = shell.tbody.querySelector('tr[data-pos="' + k + '"]');
    if (!tr) return;
    tr.focus({ preventScroll: true });
    if (tr.hasAttribute('data-row')) {
      revealRow = -1;
      selectRow(Number(tr.getAttribute('data-row')), false);
      const again = shell.tbody.querySelector('tr[data-pos="' + k + '"]');
      if (again) again.focus({ preventScroll: true });
    }
  };
  land();
  const fetching = src.ensure(k, k + 1);
  if (fetching) fetching.then(() => { drawRows(); land(); }, (err) => windowFailed(S.current, err));
}

// While the page is printed (or shown as print media) the table holds every
// row of the current filter.
let printing = false;

function setPrinting(on) {
  if (printing === on) return;
  printing = on;
  if (shell && S.current && shell.tableArea) renderTable();
}

addEventListener('beforeprint', () => setPrinting(true));
addEventListener('afterprint', () => setPrinting(matchMedia('print').matches));
matchMedia('print').addEventListener('change', (e) => setPrinting(e.matches));

// Keyboard shortcuts: "/" goes to the filter, "?" lists the shortcuts.
const SHORTCUTS = [
  ['/', 'Go to the filter'],
  ['?', 'Show these shortcuts'],
  ['↑ ↓', 'Move between rows and open their details'],
  ['Enter', 'Open the details of the row'],
  ['Esc', 'Close the details, a menu or this list'],
  ['Shift+click', 'Sort by one more column'],
];

function showShortcuts() {
  return modal('shortcuts', (close, dlg) => {
    const ok = h('button', { type: 'button', class: 'btn primary', onclick: () => close(true) }, 'Close');
    dlg.setAttribute('aria-labelledby', 'shortcuts-title');
    mount(dlg,
      h('h2', { id: 'shortcuts-title', class: 'dialog-title' }, 'Keyboard shortcuts'),
      h('dl', { class: 'shortcut-list' }, SHORTCUTS.map(([k, text]) => [h('dt', null, h('kbd', null, k)), h('dd', null, text)])),
      h('div', { class: 'dialog-actions' }, ok));
    return ok;
  });
}

document.addEventListener('keydown', (e) => {
  if (!shell || e.defaultPrevented || e.ctrlKey || e.metaKey || e.altKey) return;
  const t = e.target;
  if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
  if (document.querySelector('dialog[open]')) return;
  if (e.key === '/') {
    e.preventDefault();
    shell.filter.focus();
    shell.filter.select();
  } else if (e.key === '?') {
    e.preventDefault();
    showShortcuts();
  }
});

function sortBy(col, add) {
  S.sort = nextSortKeys(S.sort, col, add);
  keepInAddress();
  renderTable(col);
}

// keepInAddress writes the filter and sort of the shown view into the
// address without a new history entry, so Back and reloads find them.
function keepInAddress() {
  const view = S.current;
  if (!view || S.route.name !== 'view') return;
  const sort = sortText(S.sort, view.columns);
  S.route = { ...S.route, q: S.query.trim() ? S.query : '', sort };
  history.replaceState(history.state, '', location.pathname + location.search + viewHash(view.id, S.route.q, sort));
}

function onFilterInput(value) {
  S.query = value;
  if (S.route.name === 'logs') {
    filterLogs();
    return;
  }
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => {
    if (!shell || !S.current) return;
    keepInAddress();
    const announce = (n) => {
      if (shell) shell.liveRegion.textContent = S.query.trim() ? n + (n === 1 ? ' row matches' : ' rows match') : '';
    };
    // A view served in windows announces once the server has answered.
    S.onRows = announce;
    const n = renderTable();
    S.onRows = null;
    if (n >= 0) announce(n);
  }, FILTER_DELAY_MS);
}

function rowOf(target) {
  const tr = target && target.closest ? target.closest('tr[data-row]') : null;
  return tr ? Number(tr.getAttribute('data-row')) : -1;
}

const narrow = () => matchMedia('(max-width: 720px)').matches;

// The row picked by click or Enter: on narrow screens, where the details sit
// below the table, its panel is scrolled into view now and again when its
// details arrive. A row reached with the arrow keys leaves the page where it is.
let revealRow = -1;

function reveal(i) {
  revealRow = i;
  if (narrow() && shell.detailArea) shell.detailArea.scrollIntoView({ block: 'start' });
}

function posOf(target) {
  const tr = target && target.closest ? target.closest('tr[data-pos]') : null;
  return tr ? Number(tr.getAttribute('data-pos')) : -1;
}

function onRowClick(e) {
  const i = rowOf(e.target);
  if (i < 0) return;
  S.cursor = posOf(e.target);
  selectRow(i, false);
  reveal(i);
}

// The keys that move the row cursor: by a row, by a page of the rows in
// sight, or to either end of the whole view.
function cursorStep(key) {
  const scroll = shell && shell.tableScroll;
  const page = scroll ? Math.max(1, Math.floor(viewHeight(scroll) / rowPx) - 1) : 1;
  return { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page, Home: -Infinity, End: Infinity }[key];
}

function onRowKey(e) {
  const k = posOf(e.target);
  if (k < 0) return;
  const step = cursorStep(e.key);
  if (step !== undefined) {
    e.preventDefault();
    const to = step === Infinity ? S.source.count - 1 : step === -Infinity ? 0 : k + step;
    moveCursor(to);
    return;
  }
  const i = rowOf(e.target);
  if (i < 0) return;
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    S.cursor = k;
    selectRow(i, true);
    reveal(i);
  } else if (e.key === 'Escape' && S.selected >= 0) {
    e.preventDefault();
    e.stopPropagation();
    closeDetail();
  }
}

// Selecting redraws only the row highlight and the detail panel, so a large
// table is not rebuilt on every arrow key.
function selectRow(i, focusHeading) {
  S.selected = i;
  if (!shell || !shell.tableArea) return;
  for (const tr of shell.tableArea.querySelectorAll('tbody tr[data-row]')) {
    const isSel = Number(tr.getAttribute('data-row')) === i;
    tr.classList.toggle('selected', isSel);
    tr.setAttribute('aria-selected', isSel ? 'true' : 'false');
    tr.tabIndex = isSel ? 0 : -1;
  }
  for (const tr of shell.tableArea.querySelectorAll('tbody tr.loading-row')) tr.tabIndex = -1;
  renderDetail();
  if (focusHeading) {
    const hd = shell.detailArea.querySelector('.detail-title');
    if (hd) hd.focus();
  }
}

function closeDetail() {
  const was = S.selected;
  S.selected = -1;
  if (!shell || !shell.detailArea) return;
  // The highlight goes with the details.
  for (const tr of shell.tableArea.querySelectorAll('tbody tr.selected')) {
    tr.classList.remove('selected');
    tr.setAttribute('aria-selected', 'false');
  }
  renderDetail();
  const tr = shell.tableArea.querySelector('tr[data-row="' + was + '"]');
  if (tr) tr.focus();
  else {
    const first = shell.tableArea.querySelector('tbody tr[data-row]');
    if (first) first.tabIndex = 0;
  }
}

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape' || e.defaultPrevented) return;
  if (document.querySelector('dialog[open]')) return;
  if (shell && shell.detailArea && S.selected >= 0) closeDetail();
});

// A detail is titled with the row's object (the cell the view names, after
// any leading vCenter column); in a report of several vCenters its vCenter
// stands below.
function detailTitle(view, row) {
  const cells = row.cells || [];
  const lead = Number.isInteger(view.leadColumns) ? view.leadColumns : 0;
  const at = lead + (Number.isInteger(view.titleColumn) ? view.titleColumn : 0);
  const text = (c) => (c && typeof c.t === 'string' ? c.t : '');
  return { title: text(cells[at]) || text(cells[lead]), subtitle: lead > 0 ? text(cells[0]) : '' };
}

function renderDetail() {
  const view = S.current;
  const area = shell && shell.detailArea;
  if (!view || !area) return;
  const i = S.selected;
  const row = i < 0 ? null : rowFor(view, i);
  if (!row) {
    area.hidden = true;
    mount(area);
    return;
  }
  const hadFocus = document.activeElement && document.activeElement.classList.contains('detail-title') && area.contains(document.activeElement);
  const { title, subtitle } = detailTitle(view, row);
  const parts = [
    h('div', { class: 'detail-head' },
      h('div', null,
        h('div', { class: 'eyebrow' }, view.label),
        h('h2', { class: 'detail-title', tabindex: '-1' }, title),
        subtitle ? h('p', { class: 'detail-sub muted' }, subtitle) : null),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Close details', title: 'Close details', onclick: closeDetail }, icon('close', 18))),
  ];
  if (row.failed) {
    parts.push(h('p', { class: 'detail-msg' }, 'Could not load details. ',
      h('button', { type: 'button', class: 'link-btn', onclick: () => { row.failed = false; renderDetail(); } }, 'Retry')));
  } else if (!row.detail) {
    parts.push(h('p', { class: 'detail-msg muted' }, 'Loading details…'));
    if (!row.loading) loadDetail(view, i);
  } else {
    for (const sec of row.detail) parts.push(section(sec));
  }
  area.hidden = false;
  mount(area, parts);
  if (hadFocus) {
    const hd = area.querySelector('.detail-title');
    if (hd) hd.focus();
  }
}

function section(sec) {
  const title = sec && typeof sec.title === 'string' ? sec.title : '';
  const out = [h('h3', { class: 'section-title' }, title)];
  if (Array.isArray(sec.fields) && sec.fields.length) {
    out.push(h('dl', { class: 'fields' }, sec.fields.map((f) => [h('dt', null, String(f.k ?? '')), h('dd', null, pill(f.v, f.tone))])));
  }
  if (Array.isArray(sec.columns) && sec.columns.length) {
    if (Array.isArray(sec.rows) && sec.rows.length) {
      out.push(h('div', { class: 'mini-scroll' }, h('table', { class: 'mini' },
        h('thead', null, h('tr', null, sec.columns.map((c) => h('th', { scope: 'col' }, String(c))))),
        h('tbody', null, sec.rows.map((r) => h('tr', null, (Array.isArray(r) ? r : []).map((c) => h('td', null, pill(c && c.t, c && c.tone)))))))));
    } else {
      out.push(h('p', { class: 'muted' }, sec.empty || 'None'));
    }
  }
  const link = sec && sec.link && typeof sec.link === 'object' && typeof sec.link.view === 'string' ? sec.link : null;
  if (link && S.views.some((v) => v.id === link.view)) {
    out.push(h('p', { class: 'detail-link' }, h('button', {
      type: 'button', class: 'link-btn', onclick: () => go(link.view, link.query, link.sort),
    }, 'Show in ' + viewLabel(link.view) + ' →')));
  }
  return h('section', { class: 'detail-section' }, out);
}

// rowFor: the row record of the view's row i, where its details are kept.
// A view served in windows keeps the rows picked, since their windows may go.
const PICKED_ROWS = 100;

function rowFor(view, i) {
  if (!view.remote) return view.rows[i] || null;
  let row = view.picked.get(i);
  if (!row && S.current === view && S.source && S.source.remote) {
    const k = S.cursor >= 0 && S.source.index(S.cursor) === i ? S.cursor : S.source.positionOf(i);
    row = k >= 0 ? S.source.row(k) : null;
    if (row) {
      view.picked.set(i, row);
      if (view.picked.size > PICKED_ROWS) view.picked.delete(view.picked.keys().next().value);
    }
  }
  return row || null;
}

function loadDetail(view, i) {
  const row = rowFor(view, i);
  if (!row) return;
  row.loading = true;
  const frame = shell;
  api.rowDetail(view.id, i, view.rev).then((res) => {
    row.loading = false;
    row.detail = res && Array.isArray(res.detail) ? res.detail : [];
    if (shell === frame && S.current === view && S.selected === i) {
      renderDetail();
      if (narrow() && revealRow === i && shell.detailArea) shell.detailArea.scrollIntoView({ block: 'start' });
    }
  }, (err) => {
    row.loading = false;
    if (err instanceof AuthError) return handleError(err);
    if (err.status === 412) {
      staleView(view);
      return;
    }
    row.failed = true;
    toast(err.message);
    if (shell === frame && S.current === view && S.selected === i) renderDetail();
  });
}

// ----- scans: refresh, disconnect, pending watch -----

async function refresh(fingerprint) {
  const frame = shell;
  const shownLive = !!(S.info && S.info.live);
  try {
    await busy('Rescanning ' + serverName() + '…', (status) => api.refresh((p) => status(scanProgressText(p)), fingerprint), () => api.cancelScan().catch(() => {}));
    S.info = await api.state();
    await openReport(false);
  } catch (err) {
    // A new certificate of the live server: the same check as a connect.
    const cert = err && err.certificate;
    if (!(err instanceof AuthError) && cert && typeof cert.fingerprint === 'string' && FINGERPRINT_RE.test(cert.fingerprint)) {
      const host = typeof cert.host === 'string' && cert.host ? cert.host : serverName();
      if (await certificateDialog({ server: host, certificate: cert, message: err.message, network: !!(S.info && S.info.network) })) {
        return refresh(cert.fingerprint);
      }
      return;
    }
    if (!(err instanceof AuthError)) {
      let st = null;
      try {
        st = await api.state();
      } catch {
        st = null;
      }
      if (st && shell && shell === frame && !!st.live !== shownLive) {
        S.info = st;
        renderApp();
        onRoute();
      }
    }
    handleError(err);
  }
}

async function disconnect() {
  const live = !!(S.info && S.info.live);
  const shared = await forEveryone('closes the report');
  const message = shared ? shared + ' ' + UNSAVED : UNSAVED;
  const ok = await confirmDialog(live
    ? { title: 'Disconnect from vCenter?', message, confirmLabel: 'Disconnect' }
    : { title: 'Close this scan?', message, confirmLabel: 'Close scan' });
  if (!ok) return;
  try {
    await api.disconnect();
    S.info = await api.state();
    showConnect(ctrl);
  } catch (err) {
    handleError(err);
  }
}

function stopPendingWatch() {
  clearInterval(pending.timer);
  pending = { timer: 0, out: false, fails: 0, tick: 0, next: 0 };
}

function startPendingWatch() {
  stopPendingWatch();
  const list = S.info && Array.isArray(S.info.pending) ? S.info.pending : [];
  if (!list.length) return;
  const watched = list.slice();
  const me = { timer: 0, out: false, fails: 0, tick: 0, next: 0 };
  pending = me;
  me.timer = setInterval(() => pendingTick(me, watched), PENDING_POLL_MS);
}

// The back-off is counted in ticks from the poll that failed, so that the
// next poll comes exactly 6, 12 or 24 seconds later rather than a tick late
// because the failure arrived just after its own tick.
async function pendingTick(me, watched) {
  me.tick++;
  if (me.out || me.tick < me.next) return;
  const began = me.tick;
  me.out = true;
  let st;
  try {
    st = await api.state();
  } catch (err) {
    me.out = false;
    if (pending !== me) return;
    if (err.status === 409 && shell) {
      stopPendingWatch();
      return showConnect(ctrl);
    }
    me.fails++;
    if (err instanceof AuthError || me.fails >= PENDING_TRIES) {
      stopPendingWatch();
      return handleError(err);
    }
    me.next = began + 2 ** me.fails;
    return;
  }
  me.out = false;
  if (pending !== me) return;
  me.fails = 0;
  if (!shell) return stopPendingWatch();
  if (!st.loaded) {
    stopPendingWatch();
    S.info = st;
    return showConnect(ctrl);
  }
  if (Array.isArray(st.pending) && st.pending.length) return;
  stopPendingWatch();
  S.info = st;
  const frame = shell;
  let overview;
  let views;
  try {
    [overview, views] = await Promise.all([api.overview(), api.views()]);
  } catch (err) {
    if (shell) handleError(err);
    return;
  }
  if (!shell || shell !== frame) return;
  S.overview = overview || {};
  S.views = Array.isArray(views) ? views : [];
  S.cache.clear();
  renderPendingChip();
  renderSource();
  const r = S.route;
  if (r.name === 'overview' || (r.name === 'view' && (watched.includes(r.id) || r.id === 'health'))) onRoute();
  else renderNav();
  const was = S.views.filter((v) => watched.includes(v.id));
  if (was.some((v) => !v.collected)) toast('Datastore files could not be listed. Open Datastore files to see why.');
  else if (was.some((v) => v.partial)) toast('Datastore files are ready, but some datastores could not be listed. Open Datastore files to see which.');
  else toast('Datastore files are ready. See Datastore files and Orphaned files.');
}

// Read the theme before the first paint.
if (!serverPrefs) theme = applyTheme(storedTheme());

start(false);
