// Screens outside the report frame (start failed, locked, sign-in, connect,
// stopped) and the application's own pages: the live log and help.
import { api, AuthError, login, UploadCancelled } from './api.js';
import { scanProgressText, sentText } from './progress.js';
import { h, icon, isolated, mount } from './dom.js';
import { registered } from './plugins.js';
import { busy, certificateFields, certificateTitle, pill, table, toast } from './widgets.js';

export const UNSAVED = 'Anything not exported or saved with "Save scan" will be gone.';
export const RECENT_KEY = 'kestrelmark.recent';
export const FINGERPRINT_RE = /^[0-9A-F]{2}(?::[0-9A-F]{2}){31}$/;
export const LOG_POLL_MS = 1500;
export const LOG_KEEP = 5000;
export const LOG_PAGE = 1000;
export const LOG_LEVELS = ['DEBUG', 'INFO', 'WARN', 'ERROR'];

const SUPPORT_ADDRESS = 'support@kestrelmark.example';
const ROADMAP_URL = 'https://kestrelmark.example/roadmap';

const appEl = () => document.getElementById('app');

function card(ctrl, withFooter, ...content) {
  const screen = h('div', { class: 'screen' },
    h('div', { class: 'screen-row' }, h('div', { class: 'card' }, ctrl.brand(), content)));
  if (withFooter) screen.appendChild(ctrl.footer());
  return screen;
}

// Entering a screen outside the frame drops the frame first.
function enter(ctrl, signOut) {
  ctrl.dropFrame();
  if (signOut) ctrl.setSignedOut();
  else {
    ctrl.stopPendingWatch();
    stopLogPolling();
  }
}

export function showStartFailed(ctrl, err) {
  enter(ctrl, false);
  const retry = h('button', { type: 'button', class: 'btn primary', onclick: () => ctrl.start(false) }, 'Retry');
  mount(appEl(), card(ctrl, false,
    h('h1', null, 'Kestrelmark could not start'),
    h('p', { class: 'alert', role: 'alert' }, err && err.message ? err.message : String(err)),
    h('p', { class: 'muted' }, 'Check that Kestrelmark is still running, then try again.'),
    h('div', { class: 'card-actions' }, retry)));
  retry.focus();
}

export function showLocked(ctrl, reason) {
  enter(ctrl, true);
  mount(appEl(), card(ctrl, true,
    h('h1', null, 'Open Kestrelmark from its terminal link'),
    h('p', { class: 'muted' }, 'For your safety this page only works when opened with the private link Kestrelmark printed when it started. Copy that link from the terminal window into this browser, or restart Kestrelmark to open it automatically.'),
    reason && reason !== 'signed out' ? h('p', { class: 'alert', role: 'alert' }, reason) : null));
}

export function showSignIn(ctrl, message) {
  enter(ctrl, true);
  const alert = h('p', { class: 'alert', role: 'alert', hidden: !message }, message || '');
  const user = h('input', { type: 'text', id: 'login-user', name: 'username', required: true, maxlength: 256, autocomplete: 'username', spellcheck: 'false' });
  const pass = h('input', { type: 'password', id: 'login-pass', name: 'password', required: true, maxlength: 1024, autocomplete: 'current-password' });
  const submit = h('button', { type: 'submit', class: 'btn primary' }, 'Sign in');
  const form = h('form', { class: 'form', onsubmit: async (e) => {
    e.preventDefault();
    submit.disabled = true;
    const password = pass.value;
    pass.value = '';
    try {
      await login(user.value.trim(), password);
      await ctrl.start(true);
    } catch (err) {
      pass.value = '';
      alert.textContent = isolated(err && err.message ? err.message : String(err));
      alert.hidden = false;
      submit.disabled = false;
      pass.focus();
    }
  } },
  h('label', { for: 'login-user' }, 'Username'), user,
  h('label', { for: 'login-pass' }, 'Password'), pass,
  h('div', { class: 'card-actions' }, submit));
  mount(appEl(), card(ctrl, true,
    h('h1', null, 'Sign in'),
    h('p', { class: 'muted' }, 'This Kestrelmark runs on a server. Sign in with your account on it.'),
    alert, form));
  user.focus();
}

export function showStopped(ctrl) {
  mount(appEl(), card(ctrl, false,
    h('h1', null, 'Kestrelmark has stopped'),
    h('p', { class: 'muted' }, 'You can close this tab. Start Kestrelmark again to scan more.')));
}

// ----- recent servers -----

export function cleanRecent(list) {
  if (!Array.isArray(list)) return [];
  const out = [];
  for (const e of list) {
    if (out.length >= 5) break;
    if (e && typeof e === 'object' && typeof e.server === 'string' && typeof e.username === 'string') {
      out.push({ server: e.server, username: e.username });
    }
  }
  return out;
}

function readRecent(ctrl) {
  const info = ctrl.S.info;
  if (info && info.prefs && typeof info.prefs === 'object') return cleanRecent(info.prefs.recent);
  try {
    return cleanRecent(JSON.parse(globalThis.localStorage?.getItem(RECENT_KEY) || '[]'));
  } catch {
    return [];
  }
}

export function rememberedList(list, server, username) {
  return [{ server, username }, ...cleanRecent(list).filter((e) => e.server !== server)].slice(0, 5);
}

function remember(ctrl, server, username) {
  const next = rememberedList(readRecent(ctrl), server, username);
  const info = ctrl.S.info;
  if (info && info.prefs && typeof info.prefs === 'object') {
    info.prefs.recent = next;
    api.setPrefs({ recent: next }).catch(() => {});
  } else {
    try {
      globalThis.localStorage?.setItem(RECENT_KEY, JSON.stringify(next));
    } catch {
      // Storage refused: nothing is remembered.
    }
  }
}

// ----- connect -----

export function showConnect(ctrl) {
  ctrl.dropFrame();
  ctrl.stopPendingWatch();
  stopLogPolling();
  const network = !!(ctrl.S.info && ctrl.S.info.network);
  const trust = h('div', { class: 'trust', hidden: true });
  const server = h('input', { type: 'text', id: 'c-server', name: 'server', required: true, maxlength: 260, spellcheck: 'false', placeholder: 'vcenter.example.local', autocomplete: 'off' });
  const user = h('input', { type: 'text', id: 'c-user', name: 'username', required: true, maxlength: 256, spellcheck: 'false', autocomplete: 'username', placeholder: 'administrator@vsphere.local' });
  const pass = h('input', { type: 'password', id: 'c-pass', name: 'password', autocomplete: 'current-password' });
  const submit = h('button', { type: 'submit', class: 'btn primary' }, 'Connect and scan');
  let connecting = false;

  const runConnect = async (creds) => {
    if (connecting) return;
    connecting = true;
    submit.disabled = true;
    try {
      await busy('Connecting to ' + isolated(creds.server) + ' and scanning. Large environments can take a few minutes…',
        (status) => api.connect(creds, (p) => status(scanProgressText(p))), () => api.cancelScan().catch(() => {}));
      pass.value = '';
      remember(ctrl, creds.server, creds.username);
      ctrl.S.info = await api.state();
      await ctrl.openReport(false);
    } catch (err) {
      const cert = err && err.certificate;
      if (!(err instanceof AuthError) && cert && typeof cert.fingerprint === 'string' && FINGERPRINT_RE.test(cert.fingerprint)) {
        showTrust(err, creds);
      } else {
        ctrl.handleError(err);
      }
    } finally {
      connecting = false;
      submit.disabled = false;
    }
  };

  const showTrust = (err, creds) => {
    const c = err.certificate;
    const changed = c.changed === true;
    const listed = c.listed === true;
    const cancel = h('button', { type: 'button', class: 'btn', onclick: () => { trust.hidden = true; mount(trust); } }, 'Cancel');
    const go = listed ? null : h('button', {
      type: 'button', class: changed ? 'btn' : 'btn primary',
      onclick: () => {
        trust.hidden = true;
        mount(trust);
        runConnect(Object.assign({}, creds, { fingerprint: c.fingerprint }));
      },
    }, changed ? 'Replace trusted certificate' : 'Trust and connect');
    const heading = h('h2', { class: 'trust-title' }, certificateTitle(c, creds.server));
    mount(trust, h('div', { class: 'trust-block' + (changed ? ' changed' : '') },
      heading,
      h('p', null, err.message),
      certificateFields(c)),
    h('p', { class: 'muted' }, listed
      ? 'The administrator of this service decides which certificate it trusts for ' + isolated(creds.server) + '.'
      : ['Compare the fingerprint with the one your vCenter shows. Trusting pins this exact certificate for ', creds.server,
        network ? ', for this connection only (the administrator trusts it for everyone with kestrelmark-plus trust add).' : '. Kestrelmark remembers it, and any other certificate is refused.']),
    h('div', { class: 'card-actions' }, go, cancel));
    trust.hidden = false;
    heading.scrollIntoView({ block: 'nearest' });
    if (changed || listed) cancel.focus();
    else go.focus();
  };

  const form = h('form', { class: 'form', onsubmit: (e) => {
    e.preventDefault();
    runConnect({ server: server.value.trim(), username: user.value.trim(), password: pass.value });
  } },
  h('label', { for: 'c-server' }, 'Server'), server,
  h('label', { for: 'c-user' }, 'Username'), user,
  h('label', { for: 'c-pass' }, 'Password'), pass,
  h('div', { class: 'card-actions' }, submit));

  const file = h('input', { type: 'file', accept: '.json,application/json', hidden: true, 'aria-hidden': 'true', tabindex: '-1' });
  file.addEventListener('change', () => {
    const f = file.files && file.files[0];
    file.value = '';
    if (f) openScanFile(ctrl, f);
  });
  const open = h('button', { type: 'button', class: 'btn wide', onclick: () => file.click() }, icon('upload', 18), 'Open a saved scan (.json)');
  const hooks = [];
  for (const p of registered()) {
    if (typeof p.connect !== 'function') continue;
    try {
      const node = p.connect(ctrl.appHost);
      if (node instanceof Node) hooks.push(node);
    } catch (err) {
      toast(err && err.message ? err.message : String(err));
    }
  }
  const demo = h('button', { type: 'button', class: 'btn wide', onclick: () => loadDemo(ctrl) }, 'Explore with demo data');

  const recent = readRecent(ctrl);
  const recentBox = recent.length ? h('section', { class: 'recent', 'aria-labelledby': 'recent-title' },
    h('h2', { id: 'recent-title', class: 'recent-title' }, 'Recent'),
    recent.map((r) => h('button', {
      type: 'button', class: 'recent-item',
      onclick: () => { server.value = r.server; user.value = r.username; pass.focus(); },
    }, h('span', { class: 'mono' }, r.server), h('span', { class: 'recent-user' }, r.username))),
    h('p', { class: 'muted small' }, 'Passwords are never stored.')) : null;

  const screen = h('div', { class: 'screen' },
    h('div', { class: 'screen-row' },
      h('div', { class: 'card' }, ctrl.brand(),
        h('h1', null, 'Connect to vCenter or ESXi'),
        h('p', { class: 'muted' }, 'Read-only. Kestrelmark collects inventory and never changes your environment.'),
        trust,
        form,
        h('div', { class: 'divider' }, h('span', null, 'or')),
        open, file, hooks, demo),
      recentBox),
    ctrl.footer());
  mount(appEl(), screen);
  if (recent.length) {
    server.value = recent[0].server;
    user.value = recent[0].username;
    pass.focus();
  } else {
    server.focus();
  }
}

async function openScanFile(ctrl, f) {
  if (f.size > ctrl.MAX_SCAN_FILE) {
    toast('That file is larger than 2 GB.');
    return;
  }
  // Cancel stops the upload; once the whole file is sent, it stops the
  // server from opening what it has read.
  const stop = new AbortController();
  try {
    await busy('Opening ' + isolated(f.name) + '…', async (status) => {
      status(sentText(0, f.size), 0);
      await api.importScan(f, {
        signal: stop.signal,
        onSent: (sent, size) => {
          if (sent >= size) status('Reading the scan…');
          else status(sentText(sent, size), size ? sent / size : 0);
        },
      });
      ctrl.S.info = await api.state();
      await ctrl.openReport(false);
    }, () => stop.abort());
  } catch (err) {
    if (err instanceof UploadCancelled) return;
    ctrl.handleError(err);
  }
}

async function loadDemo(ctrl) {
  try {
    await busy('Loading demo data…', async () => {
      await api.demo();
      ctrl.S.info = await api.state();
      await ctrl.openReport(false);
    });
  } catch (err) {
    ctrl.handleError(err);
  }
}

// ----- live log -----

const LEVEL_TONES = table({ DEBUG: 'muted', INFO: 'ok', WARN: 'warn', ERROR: 'crit' });
const LEVEL_RANK = table({ DEBUG: 0, INFO: 1, WARN: 2, ERROR: 3 });

const logState = { entries: [], last: 0, level: 'DEBUG', paused: false, timer: 0, busy: false, list: null, ctrl: null };

export function stopLogPolling() {
  clearTimeout(logState.timer);
  logState.timer = 0;
  logState.list = null;
}

function levelRank(level) {
  const base = String(level || '').replace(/[+-]\d+$/, '');
  const r = LEVEL_RANK[base];
  return r === undefined ? 0 : r;
}

export function logTime(text) {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return '';
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds()) + '.' + p(d.getMilliseconds(), 3);
}

function logShown(e, query) {
  if (levelRank(e.level) < LEVEL_RANK[logState.level]) return false;
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return (String(e.msg ?? '') + ' ' + String(e.attrs ?? '')).toLowerCase().includes(q);
}

function logRow(e) {
  return h('div', { class: 'log-row', 'data-seq': e.seq },
    h('span', { class: 'log-time mono' }, logTime(e.time)),
    h('span', { class: 'log-level' }, pill(String(e.level ?? ''), LEVEL_TONES[e.level] || 'muted')),
    h('span', { class: 'log-msg' }, String(e.msg ?? '')),
    e.attrs ? h('span', { class: 'log-attrs mono muted' }, String(e.attrs)) : null);
}

function redrawLog() {
  const list = logState.list;
  if (!list) return;
  const q = logState.ctrl ? logState.ctrl.S.query : '';
  const rows = logState.entries.filter((e) => logShown(e, q)).map(logRow);
  if (!rows.length) {
    mount(list, h('p', { class: 'log-empty muted' }, logState.entries.length ? 'No log lines match.' : 'Waiting for log lines…'));
  } else {
    mount(list, rows);
  }
  list.scrollTop = list.scrollHeight;
}

export function filterLogs() {
  redrawLog();
}

async function pollLogs() {
  logState.timer = 0;
  const list = logState.list;
  if (!list) return;
  if (logState.paused || logState.busy || !list.isConnected) {
    schedule(LOG_POLL_MS);
    return;
  }
  logState.busy = true;
  let res;
  try {
    res = await api.logs(logState.last);
  } catch (err) {
    logState.busy = false;
    stopLogPolling();
    logState.ctrl.handleError(err);
    return;
  }
  logState.busy = false;
  if (logState.list !== list) return;
  const entries = res && Array.isArray(res.entries) ? res.entries : [];
  if (entries.length) {
    if (typeof res.last === 'number') logState.last = res.last;
    const wasEmpty = !!list.querySelector('.log-empty');
    logState.entries.push(...entries);
    let dropped = [];
    if (logState.entries.length > LOG_KEEP) dropped = logState.entries.splice(0, logState.entries.length - LOG_KEEP);
    if (wasEmpty) {
      redrawLog();
    } else {
      const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight <= 40;
      const gone = new Set(dropped.map((e) => String(e.seq)));
      if (gone.size) for (const row of [...list.querySelectorAll('.log-row')]) if (gone.has(row.getAttribute('data-seq'))) row.remove();
      const q = logState.ctrl.S.query;
      for (const e of entries) if (logShown(e, q) && !gone.has(String(e.seq))) list.appendChild(logRow(e));
      if (!list.querySelector('.log-row')) redrawLog();
      else if (atBottom) list.scrollTop = list.scrollHeight;
    }
  }
  schedule(entries.length >= LOG_PAGE ? 0 : LOG_POLL_MS);
}

function schedule(ms) {
  clearTimeout(logState.timer);
  if (logState.list) logState.timer = setTimeout(pollLogs, ms);
}

export function renderLogs(ctrl, main) {
  logState.ctrl = ctrl;
  if (ctrl.mode === 'login') {
    mount(main, h('div', { class: 'page' },
      h('div', { class: 'eyebrow' }, 'Kestrelmark'),
      h('h1', null, 'Live log'),
      h('p', null, 'This server’s log is in its service log (journalctl / service.log) on the server, not in the browser.')));
    return;
  }
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone || 'local';
  const levels = h('div', { class: 'segmented', role: 'group', 'aria-label': 'Lowest level shown' });
  const drawLevels = () => mount(levels, LOG_LEVELS.map((l) => h('button', {
    type: 'button', class: 'seg', 'aria-pressed': l === logState.level ? 'true' : 'false',
    onclick: () => { logState.level = l; drawLevels(); redrawLog(); levels.querySelector('[aria-pressed="true"]').focus(); },
  }, l.charAt(0) + l.slice(1).toLowerCase())));
  drawLevels();
  const pause = h('button', { type: 'button', class: 'btn', onclick: () => {
    logState.paused = !logState.paused;
    pause.textContent = logState.paused ? 'Resume' : 'Pause';
    if (!logState.paused) schedule(0);
  } }, logState.paused ? 'Resume' : 'Pause');
  const list = h('div', { class: 'log-list', role: 'log', 'aria-label': 'Log lines', tabindex: '0' });
  mount(main, h('div', { class: 'page log-page' },
    h('div', { class: 'eyebrow' }, 'Kestrelmark'),
    h('h1', null, 'Live log'),
    h('p', { class: 'view-desc' }, 'What Kestrelmark is doing right now, newest at the bottom. Shows everything, including verbose debug detail, unless you raise the level. Times are in this browser’s time zone (' + zone + ').'),
    h('div', { class: 'log-tools' }, h('span', { class: 'muted small' }, 'Lowest level shown'), levels, pause),
    list));
  logState.list = list;
  redrawLog();
  schedule(0);
}

// ----- help -----

export function mailtoLink(product, version, kind) {
  const subject = product + (kind === 'feature' ? ' feature request' : ' support');
  const prompt = kind === 'feature'
    ? 'What would you like Kestrelmark to do, and what would it help you with?'
    : 'What happened, and what did you expect to happen?';
  const body = prompt + '\n\n\n--\n' + product + ' ' + version;
  return 'mailto:' + SUPPORT_ADDRESS + '?subject=' + encodeURIComponent(subject) + '&body=' + encodeURIComponent(body);
}

export function renderHelp(ctrl, main) {
  const version = ctrl.S.info && ctrl.S.info.version ? ctrl.S.info.version : '';
  const mail = (kind) => { location.href = mailtoLink(ctrl.productName(), version, kind); };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(SUPPORT_ADDRESS);
      toast('Copied ' + SUPPORT_ADDRESS + '.');
    } catch {
      toast('Our address is ' + SUPPORT_ADDRESS + '.');
    }
  };
  mount(main, h('div', { class: 'page' },
    h('div', { class: 'eyebrow' }, 'Kestrelmark'),
    h('h1', null, 'Help & feedback'),
    h('p', { class: 'view-desc' }, 'Questions, problems or ideas: write to us. Kestrelmark sends nothing on its own. These buttons open your email app, and you choose what to send.'),
    h('div', { class: 'cards' },
      h('section', { class: 'panel' },
        h('h2', { class: 'panel-title' }, 'Get help'),
        h('p', null, 'Something not working, or not sure how to do something? Email support and we’ll get back to you.'),
        h('p', { class: 'muted' }, 'Say what you were doing and what you saw. Your version is filled in for you. Leave out passwords, and anything from your inventory you’d rather not share.'),
        h('div', { class: 'card-actions' },
          h('button', { type: 'button', class: 'btn primary', onclick: () => mail('support') }, 'Email support'),
          h('button', { type: 'button', class: 'btn', onclick: copy }, 'Copy address')),
        h('p', { class: 'mono' }, SUPPORT_ADDRESS)),
      h('section', { class: 'panel' },
        h('h2', { class: 'panel-title' }, 'Request a feature'),
        h('p', null, 'Missing a view, a column or a check? Tell us what you need and why. Feature requests decide what we build next.'),
        h('p', { class: 'muted' }, 'The roadmap shows what’s planned, such as Proxmox VE support.'),
        h('div', { class: 'card-actions' },
          h('button', { type: 'button', class: 'btn primary', onclick: () => mail('feature') }, 'Suggest a feature'),
          h('button', { type: 'button', class: 'btn', onclick: () => window.open(ROADMAP_URL, '_blank', 'noopener,noreferrer') }, 'See the roadmap'))))));
}
