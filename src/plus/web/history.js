// Scan history and trends: the scans kept on this computer, newest first,
// to open, export or delete, and line charts of their figures over time,
// one chart per vCenter or host. Everything is built with the client's own
// element and chart builders, so names from the scans only become text.
import { isolated, mount } from '../dom.js';
import { register } from '../plugins.js';
import { modal, table } from '../widgets.js';

const BASE = '/api/plus/history';

// The figures charted, in menu order; `unit` says how a value reads.
export const FIGURES = [
  { key: 'vms', label: 'VMs' },
  { key: 'poweredOn', label: 'Powered-on VMs' },
  { key: 'hosts', label: 'Hosts' },
  { key: 'vcpus', label: 'vCPUs' },
  { key: 'memoryMb', label: 'Memory', unit: 'mb' },
  { key: 'storageProvisionedBytes', label: 'Provisioned storage', unit: 'bytes' },
  { key: 'storageUsedBytes', label: 'Used storage', unit: 'bytes' },
  { key: 'snapshots', label: 'Snapshots' },
  { key: 'findingsCritical', label: 'Critical findings' },
  { key: 'findingsWarning', label: 'Warnings' },
  { key: 'findingsInfo', label: 'Info findings' },
];

const KIND_WORDS = table({ live: 'Live', demo: 'Demo data', imported: 'Saved scan' });
const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const text = (v) => (typeof v === 'string' ? v : '');

// How a figure's value reads: counts as they are, sizes in binary units.
export function figureText(unit, v) {
  let n = num(v);
  if (unit !== 'bytes' && unit !== 'mb') return String(Math.round(n));
  let i = unit === 'mb' ? 2 : 0;
  while (Math.abs(n) >= 1024 && i < UNITS.length - 1) {
    n /= 1024;
    i += 1;
  }
  const shown = i === 0 || Math.abs(n) >= 100 ? Math.round(n) : Math.round(n * 10) / 10;
  return shown + ' ' + UNITS[i];
}

// "2024-03-01 08:15 UTC" (or the scan's own offset) from RFC 3339 text; "—" when unknown.
export function timeText(t) {
  const v = text(t);
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2})(?::\d{2}(?:\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/.exec(v);
  if (!m) return '\u2014';
  return m[1] + ' ' + m[2] + ' ' + (m[3] === 'Z' ? 'UTC' : m[3]);
}

// The series of one figure: per source key, its points oldest first, each
// at the source's own collection time (the scan's when it has none).
export function seriesOf(scans, key) {
  const bySource = new Map();
  const ordered = list(scans).slice().sort((a, b) => Date.parse(a.takenAt) - Date.parse(b.takenAt) || a.id - b.id);
  for (const scan of ordered) {
    for (const src of list(scan.sources)) {
      const k = text(src.key) || text(src.server);
      const at = text(src.collectedAt) || text(scan.takenAt);
      const t = Date.parse(at);
      if (Number.isNaN(t)) continue;
      if (!bySource.has(k)) bySource.set(k, { key: k, server: text(src.server) || k, points: [] });
      bySource.get(k).points.push({ t, at, v: num(src.figures && src.figures[key]), scan });
    }
  }
  const out = [...bySource.values()];
  for (const s of out) s.points.sort((a, b) => a.t - b.t || a.scan.id - b.scan.id);
  return out;
}

// The time span every chart of one figure shares, so that their points line
// up across sources.
export function timeSpan(series) {
  const ts = series.flatMap((s) => s.points.map((p) => p.t));
  return ts.length ? { t0: Math.min(...ts), t1: Math.max(...ts) } : { t0: 0, t1: 0 };
}

// Chart geometry: points scaled into the plot box of a W × H view box, on
// the shared time span when given.
const W = 320;
const H = 150;
const PAD = { left: 44, right: 10, top: 10, bottom: 26 };
const DAY = 86400000;

export function layout(points, span) {
  const ts = points.map((p) => p.t);
  const vs = points.map((p) => p.v);
  const t0 = span ? span.t0 : Math.min(...ts);
  const t1 = span ? span.t1 : Math.max(...ts);
  let v0 = Math.min(0, ...vs);
  let v1 = Math.max(...vs);
  if (v1 === v0) v1 = v0 + 1;
  const x = (t) => (t1 === t0 ? (PAD.left + W - PAD.right) / 2 : PAD.left + ((t - t0) / (t1 - t0)) * (W - PAD.left - PAD.right));
  const y = (v) => H - PAD.bottom - ((v - v0) / (v1 - v0)) * (H - PAD.top - PAD.bottom);
  return { x, y, v0, v1, t0, t1 };
}

// An axis end: the date, with the time of day when the span is under two days.
export function tickText(ms, t0, t1) {
  const iso = new Date(ms).toISOString();
  return t1 - t0 < 2 * DAY ? iso.slice(0, 10) + ' ' + iso.slice(11, 16) + ' UTC' : iso.slice(0, 10);
}

// Where each point is drawn: points that would fall on one spot (two scans
// of one time, or times too close to tell apart) step aside so each stays
// visible and can be picked.
export function placed(points, g) {
  const out = [];
  let last = null;
  let run = 0;
  for (const p of points) {
    const cx = g.x(p.t);
    const cy = g.y(p.v);
    run = last && Math.abs(cx - last.cx) < 6 && Math.abs(cy - last.cy) < 6 ? run + 1 : 0;
    const dx = run === 0 ? 0 : (run % 2 ? 1 : -1) * Math.ceil(run / 2) * 7;
    out.push({ p, cx: cx + dx, cy });
    if (run === 0) last = { cx, cy };
  }
  return out;
}

function chart(app, series, figure, span, pick) {
  const pts = series.points;
  const g = layout(pts, span);
  const at = placed(pts, g);
  const line = at.map((d, i) => (i ? 'L' : 'M') + d.cx.toFixed(1) + ' ' + d.cy.toFixed(1)).join(' ');
  const baseY = (H - PAD.bottom).toFixed(1);
  const dots = at.map(({ p, cx, cy }) => {
    const d = `M${(cx - 4).toFixed(1)} ${cy.toFixed(1)}a4 4 0 1 0 8 0a4 4 0 1 0 -8 0`;
    const label = timeText(p.at) + ': ' + figureText(figure.unit, p.v);
    // A point is a button: by click, Enter or Space it leads to its scan.
    const dot = app.svg('path', { d, class: 'history-dot', role: 'button', tabindex: 0, 'aria-label': 'Scan of ' + label },
      app.svg('title', null, isolated(series.server) + ', ' + label));
    dot.addEventListener('click', () => pick(p.scan.id));
    dot.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      pick(p.scan.id);
    });
    return dot;
  });
  const summary = figure.label + ' of ' + isolated(series.server) + ', ' + pts.length + (pts.length === 1 ? ' scan' : ' scans') +
    ', latest ' + figureText(figure.unit, pts[pts.length - 1].v);
  return app.h('figure', { class: 'history-chart' },
    app.h('figcaption', { class: 'history-chart-title' }, app.h('span', { class: 'mono' }, series.server),
      ' ', app.h('span', { class: 'muted' }, figureText(figure.unit, pts[pts.length - 1].v))),
    app.svg('svg', { viewBox: `0 0 ${W} ${H}`, class: 'history-svg', role: 'group', 'aria-label': summary },
      app.svg('path', { d: `M${PAD.left} ${PAD.top}V${baseY}H${W - PAD.right}`, class: 'history-axis', fill: 'none' }),
      app.svg('text', { x: PAD.left - 6, y: PAD.top + 8, 'text-anchor': 'end', class: 'history-tick' }, figureText(figure.unit, g.v1)),
      app.svg('text', { x: PAD.left - 6, y: H - PAD.bottom, 'text-anchor': 'end', class: 'history-tick' }, figureText(figure.unit, g.v0)),
      app.svg('text', { x: PAD.left, y: H - 8, 'text-anchor': 'start', class: 'history-tick' }, tickText(g.t0, g.t0, g.t1)),
      g.t1 !== g.t0 ? app.svg('text', { x: W - PAD.right, y: H - 8, 'text-anchor': 'end', class: 'history-tick' }, tickText(g.t1, g.t0, g.t1)) : null,
      app.svg('path', { d: line, class: 'history-line', fill: 'none', 'stroke-width': 2, 'stroke-linecap': 'round' }),
      app.svg('g', null, dots)));
}

// The charts' figures as a table, for keyboard and screen-reader users:
// one row per point, newest first.
function figuresTable(app, series, figure) {
  const { h } = app;
  const rows = series.flatMap((s) => s.points.map((p) => ({ s, p })))
    .sort((a, b) => b.p.t - a.p.t || a.s.server.localeCompare(b.s.server));
  return h('details', { class: 'history-figures' },
    h('summary', null, 'Show these figures as a table'),
    h('div', { class: 'history-scroll' },
      h('table', { class: 'history-values' },
        h('caption', { class: 'sr-only' }, figure.label + ' per vCenter and collection'),
        h('thead', null, h('tr', null, ['vCenter', 'Collected', figure.label].map((c) => h('th', { scope: 'col' }, c)))),
        h('tbody', null, rows.map(({ s, p }) => h('tr', null,
          h('td', null, h('span', { class: 'mono' }, s.server)),
          h('td', null, timeText(p.at)),
          h('td', { class: 'num' }, figureText(figure.unit, p.v))))))));
}

// Whether every datastore's files were listed in the scan; unknown for scans
// kept before the history said.
function listingText(app, scan) {
  if (scan.filesComplete === true) return 'Complete';
  if (scan.filesComplete === false) return app.pill('Incomplete', 'warn');
  return '\u2014';
}

function findingsText(f) {
  const c = num(f && f.findingsCritical);
  const w = num(f && f.findingsWarning);
  const i = num(f && f.findingsInfo);
  return String(c + w + i);
}

function page(app, data, state, actions) {
  const { h } = app;
  const scans = list(data.scans);
  const body = [];
  if (!data.on) {
    body.push(h('p', { class: 'history-off', role: 'status' }, 'History is off: ', text(data.off) || 'the history database cannot be used.',
      ' Scans still open as usual.'));
  }
  const current = app.info && app.info.source;
  if (data.on && current && current.kind === 'demo' && !state.keptDemo) {
    body.push(h('p', { class: 'history-note' }, 'The demo scan is not kept unless you ask. ',
      h('button', { type: 'button', class: 'link-btn', onclick: actions.keepCurrent }, 'Keep this demo scan')));
  }
  if (num(data.waiting) > 0) body.push(h('p', { class: 'muted', role: 'status' }, 'Keeping the scan you opened…'));
  if (scans.length === 0) {
    if (data.on) body.push(h('p', { class: 'muted history-empty' }, 'No scans kept yet. Every scan you open from now on is kept here.'));
    return body;
  }

  // Trends.
  const figure = FIGURES.find((f) => f.key === state.figure) || FIGURES[0];
  const select = h('select', { id: 'history-figure', class: 'history-select', onchange: (e) => actions.setFigure(e.target.value) },
    FIGURES.map((f) => {
      const o = h('option', null, f.label);
      o.value = f.key;
      if (f.key === figure.key) o.selected = true;
      return o;
    }));
  const series = seriesOf(scans, figure.key);
  const span = timeSpan(series);
  body.push(h('section', { class: 'history-trends', 'aria-labelledby': 'history-trends-title' },
    h('div', { class: 'history-trends-head' },
      h('h3', { id: 'history-trends-title', class: 'history-h' }, 'Trends'),
      h('label', { for: 'history-figure', class: 'muted' }, 'Figure'), select),
    h('div', { class: 'history-charts' }, series.map((s) => chart(app, s, figure, span, actions.pick))),
    figuresTable(app, series, figure)));

  // The kept scans, newest first.
  const rows = scans.map((scan) => {
    const open = h('button', { type: 'button', class: 'btn', 'data-id': scan.id, onclick: () => actions.open(scan) }, 'Open');
    const tr = h('tr', { 'data-id': scan.id, class: state.picked === scan.id ? 'history-picked' : null },
      h('td', null, h('span', { class: 'mono' }, text(scan.server) || '\u2014')),
      h('td', null, timeText(scan.takenAt)),
      h('td', null, KIND_WORDS[scan.kind] || text(scan.kind) || '\u2014',
        text(scan.keptBy) ? h('span', { class: 'muted history-by' }, ' · ' + text(scan.keptBy)) : null),
      h('td', { class: 'num' }, String(num(scan.figures && scan.figures.vms))),
      h('td', { class: 'num' }, String(num(scan.figures && scan.figures.hosts))),
      h('td', { class: 'num' }, findingsText(scan.figures)),
      h('td', null, listingText(app, scan)),
      h('td', { class: 'history-actions' }, open,
        h('button', { type: 'button', class: 'btn', onclick: () => actions.exportScan(scan) }, 'Export'),
        h('button', { type: 'button', class: 'btn', onclick: () => actions.remove(scan) }, 'Delete')));
    return tr;
  });
  body.push(h('section', { class: 'history-list', 'aria-labelledby': 'history-list-title' },
    h('h3', { id: 'history-list-title', class: 'history-h' }, 'Kept scans'),
    h('div', { class: 'history-scroll' },
      h('table', { class: 'history-table' },
        h('thead', null, h('tr', null, ['vCenter', 'Time', 'Kind', 'VMs', 'Hosts', 'Findings', 'File listing', ''].map((c) => h('th', { scope: 'col' }, c)))),
        h('tbody', null, rows))),
    h('p', { class: 'muted history-foot' }, `Keeps the newest ${num(data.keep)} scans of the last ${num(data.keepDays)} days in `,
      h('span', { class: 'mono' }, text(data.file)), '.')));
  return body;
}

// Adds the stylesheet `name`.css of these modules once; it is served with
// them (style-src 'self').
export function ensureStyles(name) {
  if (document.getElementById(name + '-css')) return;
  const link = document.createElement('link');
  link.id = name + '-css';
  link.rel = 'stylesheet';
  link.href = new URL('./' + name + '.css', import.meta.url).pathname;
  document.head.appendChild(link);
}

// Opens the history; `pick` (a kept scan's id) is marked, as from a chart's dot.
export function openHistory(app, pick = 0) {
  ensureStyles('history');
  const state = { figure: FIGURES[0].key, picked: Number(pick) || 0, keptDemo: false, timer: 0 };
  return modal('history-dialog', (close, dlg) => {
    const content = app.h('div', { class: 'history-body' }, app.h('p', { class: 'muted' }, 'Loading the history…'));
    const closeBtn = app.h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Close', title: 'Close', onclick: () => close(false) },
      app.icon('close'));
    dlg.setAttribute('aria-labelledby', 'history-title');
    let data = null;
    const draw = () => {
      if (data) mount(content, page(app, data, state, actions));
    };
    const load = async () => {
      clearTimeout(state.timer);
      try {
        data = await app.call('GET', BASE);
        if (!dlg.isConnected) return;
        const first = !content.querySelector('table');
        draw();
        // A scan asked for by a link is shown where it stands in the list.
        const marked = first && state.picked ? dlg.querySelector(`tr[data-id="${Number(state.picked)}"]`) : null;
        if (marked) marked.scrollIntoView({ block: 'nearest' });
        // A scan just opened is still being stored: look again shortly.
        if (num(data.waiting) > 0) state.timer = setTimeout(load, 1000);
      } catch (err) {
        content.replaceChildren(app.h('p', { class: 'history-off' }, 'Could not load the history: ', err && err.message ? err.message : String(err)));
        app.handleError(err);
      }
    };
    const actions = {
      setFigure: (key) => {
        state.figure = key;
        draw();
        const sel = dlg.querySelector('#history-figure');
        if (sel) sel.focus();
      },
      pick: (id) => {
        state.picked = id;
        draw();
        const btn = dlg.querySelector(`tr[data-id="${Number(id)}"] button`);
        if (btn) {
          btn.scrollIntoView({ block: 'nearest' });
          btn.focus();
        }
      },
      open: async (scan) => {
        const shared = await app.forEveryone('replaces the report');
        if (shared && !(await app.confirmDialog({ title: 'Open this scan?', message: shared, confirmLabel: 'Open scan' }))) return;
        try {
          await app.busy('Opening the scan…', () => app.call('POST', `${BASE}/${Number(scan.id)}/open`));
          close(true);
          await app.reload();
        } catch (err) {
          app.handleError(err);
        }
      },
      exportScan: async (scan) => {
        try {
          await app.download(`${BASE}/${Number(scan.id)}/file`);
        } catch (err) {
          app.handleError(err);
        }
      },
      remove: async (scan) => {
        const ok = await app.confirmDialog({
          title: 'Delete this scan?',
          message: `The scan of ${isolated(text(scan.server) || 'this server')} taken ${timeText(scan.takenAt)} is removed from this computer. This cannot be undone.`,
          confirmLabel: 'Delete',
        });
        if (!ok) return;
        try {
          await app.call('DELETE', `${BASE}/${Number(scan.id)}`);
          app.toast('The scan was deleted.');
          await load();
        } catch (err) {
          app.handleError(err);
        }
      },
      keepCurrent: async () => {
        try {
          await app.call('POST', `${BASE}/keep`);
          state.keptDemo = true;
          await load();
        } catch (err) {
          app.handleError(err);
        }
      },
    };
    mount(dlg,
      app.h('div', { class: 'history-head' },
        app.h('h2', { id: 'history-title', class: 'dialog-title' }, 'Scan history and trends'), closeBtn),
      content);
    load();
    return closeBtn;
  });
}

// A link to a kept scan (the messages after scheduled scans carry one,
// "#/history/<id>"): read before the report's own routing replaces the address.
let linkedScan = Number((/^#\/history\/(\d+)$/.exec(location.hash) || [])[1]) || 0;

register({
  connect: (app) => app.h('button', { type: 'button', class: 'btn wide', onclick: () => openHistory(app) }, 'History'),
  actions: (app) => {
    if (linkedScan) {
      const id = linkedScan;
      linkedScan = 0;
      setTimeout(() => openHistory(app, id), 0);
    }
    return [{
      key: 'history', place: 'more', icon: 'history', label: 'History…', sub: 'Scans kept on this computer',
      run: () => openHistory(app),
    }];
  },
});
