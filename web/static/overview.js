// The Overview: key figures, capacity, host load, what needs attention and
// small charts. The server decides every number, text, tone and target; this
// page only lays them out, from plain elements and a few computed paths.
import { h, isolated, mount, s } from './dom.js';
import { registered } from './plugins.js';
import { table } from './widgets.js';

export const WATCH = 75;
export const ACT = 90;
// A large estate has a thousand clusters and twenty thousand hosts: the page
// shows the busiest of them and leads to the rest.
export const TOP_CLUSTERS = 12;
export const TOP_HOSTS = 60;

const FILL = table({ ok: 'fill-ok', warn: 'fill-warn', crit: 'fill-crit', muted: 'fill-info' });
const DOTS = table({ crit: 'dot-crit', warn: 'dot-warn', muted: 'dot-muted' });
const SR_SEVERITY = table({ crit: 'Critical: ', warn: 'Warning: ' });

export function fillClass(tone) {
  return (typeof tone === 'string' && FILL[tone]) || 'fill-mag';
}

const list = (v) => (Array.isArray(v) ? v : []);

export function clampPct(v) {
  const n = typeof v === 'number' && !Number.isNaN(v) ? v : 0;
  return Math.min(100, Math.max(0, n));
}

export function gaugeTone(v) {
  const p = clampPct(v);
  if (p >= ACT) return { tone: 'crit', word: 'Act' };
  if (p >= WATCH) return { tone: 'warn', word: 'Watch' };
  return { tone: 'ok', word: 'OK' };
}

// gaugePoint: the point of percentage p on the half circle of radius r.
export function gaugePoint(p, r) {
  const a = Math.PI * (1 - clampPct(p) / 100);
  return [(60 + r * Math.cos(a)).toFixed(1), (62 - r * Math.sin(a)).toFixed(1)];
}

export function gaugeArc(p) {
  if (!(clampPct(p) > 0)) return '';
  const [x, y] = gaugePoint(p, 48);
  return 'M12 62A48 48 0 0 1 ' + x + ' ' + y;
}

// heatShare: how much of the magnitude colour a host cell gets, stepping at
// the watch threshold so the number on it keeps a 4.5:1 contrast.
export function heatShare(v) {
  const p = clampPct(v);
  if (p < WATCH) return { share: 8 + Math.round(p / WATCH * 54), light: false };
  return { share: 92 + Math.round((p - WATCH) / 25 * 8), light: true };
}

export function shortHost(name) {
  const n = String(name ?? '');
  const i = n.indexOf('.');
  return i > 0 ? n.slice(0, i) : n;
}

// segmentShares: the whole-percentage label of each part of a tall bar, or
// empty when its share is under 12%.
export function segmentLabels(parts) {
  const total = parts.reduce((a, p) => a + (Number(p.n) || 0), 0);
  return parts.map((p) => {
    const share = total > 0 ? (Number(p.n) || 0) / total : 0;
    return share >= 0.12 ? Math.round(share * 100) + '%' : '';
  });
}

function viewLink(ctrl, text, id) {
  return h('a', { class: 'panel-link', href: '#/view/' + id }, text + ' →');
}

function panel(ctrl, title, link, ...body) {
  return h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { class: 'panel-title' }, title), link || null),
    body);
}

function legend(items) {
  return h('ul', { class: 'legend' }, items.map(([text, tone]) =>
    h('li', null, h('span', { class: 'swatch ' + fillClass(tone), 'aria-hidden': 'true' }), text)));
}

function splitBar(parts, name, tall) {
  const ps = list(parts);
  const labels = segmentLabels(ps);
  const bar = h('div', {
    class: 'split-bar' + (tall ? ' tall' : ''), role: 'img',
    'aria-label': isolated(name) + ': ' + ps.map((p) => p.n + ' ' + p.label).join(', '),
  });
  ps.forEach((p, i) => {
    const seg = h('span', { class: 'seg-part ' + fillClass(p.tone), title: p.n + ' ' + p.label }, tall && labels[i] ? labels[i] : null);
    seg.style.flexGrow = String(Math.max(0, Number(p.n) || 0));
    bar.appendChild(seg);
  });
  return bar;
}

function partsLegend(parts) {
  return h('ul', { class: 'legend' }, list(parts).map((p) =>
    h('li', null, h('span', { class: 'swatch ' + fillClass(p.tone), 'aria-hidden': 'true' }), p.n + ' ' + p.label)));
}

function hbars(ctrl, bars, percent) {
  const bs = list(bars);
  const scale = percent ? 100 : Math.max(1, ...bs.map((b) => Number(b.value) || 0));
  return h('div', { class: 'hbars' }, bs.map((b) => {
    const value = Number(b.value) || 0;
    const fill = h('span', { class: 'hbar-fill ' + fillClass(b.tone) });
    fill.style.width = Math.max(1, value / scale * 100) + '%';
    const tip = String(b.label) + ': ' + (percent ? value + '% used' : value + (b.note ? ' · ' + b.note : ''));
    const content = [
      h('span', { class: 'hbar-label' }, String(b.label ?? '')),
      h('span', { class: 'hbar-track' }, fill),
      h('span', { class: 'hbar-value' }, percent ? String(b.note ?? '') : String(value)),
    ];
    return b.view
      ? h('button', { type: 'button', class: 'hbar', title: tip, onclick: () => ctrl.go(b.view) }, content)
      : h('div', { class: 'hbar', title: tip }, content);
  }));
}

function gauge(cluster, label, value) {
  const v = clampPct(value);
  const { tone, word } = gaugeTone(v);
  const shown = Math.round(v);
  const tip = isolated(cluster) + ' ' + label + ': ' + shown + '% used (' + word + ')';
  const ticks = [WATCH, ACT].map((p) => {
    const [x1, y1] = gaugePoint(p, 40);
    const [x2, y2] = gaugePoint(p, 56);
    return s('path', { class: 'gauge-tick', d: 'M' + x1 + ' ' + y1 + 'L' + x2 + ' ' + y2 });
  });
  const arc = gaugeArc(v);
  const svg = s('svg', { class: 'gauge', viewBox: '0 0 120 72', width: 150, height: 90, role: 'img', 'aria-label': tip },
    s('title', null, tip),
    s('path', { class: 'gauge-track', d: 'M12 62A48 48 0 0 1 108 62', fill: 'none', 'stroke-width': 10, 'stroke-linecap': 'round' }),
    ticks,
    arc ? s('path', { class: 'gauge-arc stroke-' + tone, d: arc, fill: 'none', 'stroke-width': 10, 'stroke-linecap': 'round' }) : null,
    s('text', { class: 'gauge-value', x: 60, y: 58, 'text-anchor': 'middle' }, shown + '%'));
  return h('div', { class: 'gauge-box', title: tip }, svg,
    h('div', { class: 'gauge-caption' }, label, tone !== 'ok' ? h('span', { class: 'state-pill state-' + tone }, word) : null));
}

function heatCell(host, what, value) {
  const cell = h('span', { class: 'heat-cell' });
  if (!host.up) {
    cell.textContent = '—';
    cell.classList.add('heat-off');
    cell.title = isolated(host.name) + ' · not connected';
    return cell;
  }
  const v = clampPct(value);
  const { share, light } = heatShare(v);
  cell.textContent = String(Math.round(v));
  cell.classList.add(light ? 'heat-light' : 'heat-dark');
  cell.style.background = 'color-mix(in srgb, var(--mag) ' + share + '%, var(--surface))';
  cell.title = isolated(host.name) + ' · ' + what + ' ' + Math.round(v) + '%';
  return cell;
}

const pct = (v) => clampPct(Number(v));

// busiest: the n entries with the highest of the given values, highest
// first (ties by name); entries that are not up come last.
export function busiest(list, n, values) {
  const score = (e) => (e.up === false ? -1 : Math.max(...values(e).map(pct)));
  const ranked = list.map((e, i) => ({ e, i, s: score(e) }));
  ranked.sort((a, b) => b.s - a.s || String(a.e.name ?? '').localeCompare(String(b.e.name ?? '')) || a.i - b.i);
  return ranked.slice(0, n).map((r) => r.e);
}

// The cluster picker of a large estate: a search box and the matching names.
function clusterPicker(names, cur, choose) {
  const list = h('div', { class: 'picker-list', role: 'listbox', 'aria-label': 'Clusters' });
  const draw = (q) => {
    const want = q.trim().toLowerCase();
    const hits = names.filter((n) => !want || n.toLowerCase().includes(want));
    mount(list,
      hits.slice(0, 20).map((n) => h('button', {
        type: 'button', class: 'chip', role: 'option', 'aria-selected': n === cur ? 'true' : 'false', onclick: () => choose(n),
      }, n)),
      hits.length > 20 ? h('span', { class: 'muted small' }, (hits.length - 20) + ' more — type to narrow') : null,
      hits.length ? null : h('span', { class: 'muted small' }, 'No cluster matches.'));
  };
  const input = h('input', {
    type: 'search', class: 'picker-find', placeholder: 'Find a cluster…', 'aria-label': 'Find a cluster', autocomplete: 'off', spellcheck: 'false',
    oninput: (e) => draw(e.target.value),
  });
  draw('');
  return h('div', { class: 'picker', role: 'group', 'aria-label': 'Cluster' },
    h('button', { type: 'button', class: 'chip', 'aria-pressed': cur ? 'false' : 'true', onclick: () => choose('') }, 'All clusters'),
    cur ? h('span', { class: 'chip', 'aria-pressed': 'true' }, cur) : null,
    input, list);
}

function capacitySection(ctrl, ov) {
  const S = ctrl.S;
  const clusters = list(ov.clusters);
  const names = clusters.map((c) => String(c.name ?? ''));
  const pick = names.includes(S.dashCluster) ? S.dashCluster : '';
  const box = h('section', { class: 'capacity' });
  let allClusters = false;
  const draw = (focusIndex) => {
    const cur = names.includes(S.dashCluster) ? S.dashCluster : '';
    const many = clusters.length > TOP_CLUSTERS;
    const pick = (n) => { S.dashCluster = n; draw(); };
    const chips = many ? clusterPicker(names, cur, pick)
      : clusters.length > 1 ? h('div', { class: 'chips', role: 'group', 'aria-label': 'Cluster' },
        ['', ...names].map((n, i) => h('button', {
          type: 'button', class: 'chip', 'aria-pressed': n === cur ? 'true' : 'false', 'data-i': i,
          onclick: () => { S.dashCluster = n; draw(i); },
        }, n || 'All clusters'))) : null;
    const inScope = cur ? clusters.filter((c) => c.name === cur) : clusters;
    const shownClusters = allClusters || inScope.length <= TOP_CLUSTERS ? inScope
      : busiest(inScope, TOP_CLUSTERS, (c) => [c.cpu, c.memory, c.storage]);
    const moreClusters = inScope.length > shownClusters.length
      ? h('button', { type: 'button', class: 'link-btn show-all', onclick: () => { allClusters = true; draw(); } }, 'Show all ' + inScope.length + ' clusters')
      : null;
    const scopeHosts = list(ov.dashboard && ov.dashboard.hostLoad).filter((hl) => !cur || hl.cluster === cur);
    const hosts = scopeHosts.length > TOP_HOSTS ? busiest(scopeHosts, TOP_HOSTS, (hl) => [hl.cpu, hl.memory]) : scopeHosts;
    const moreHosts = scopeHosts.length > hosts.length
      ? h('p', { class: 'small' }, h('span', { class: 'muted' }, 'The ' + hosts.length + ' busiest of ' + scopeHosts.length + ' hosts. '),
        h('button', {
          type: 'button', class: 'link-btn show-all',
          onclick: () => ctrl.go('hosts', cur ? 'cluster:"' + cur.replace(/"/g, '') + '"' : '', '-CPU used,-Memory used'),
        }, 'Show all'))
      : null;
    const capRows = shownClusters.length
      ? shownClusters.map((c) => h('div', { class: 'cap-row' },
        h('div', { class: 'cap-name' }, h('b', null, String(c.name ?? '')), h('div', { class: 'muted small' }, String(c.meta ?? ''))),
        h('div', { class: 'gauges' }, gauge(c.name, 'CPU', c.cpu), gauge(c.name, 'Memory', c.memory), gauge(c.name, 'Storage', c.storage))))
      : h('p', { class: 'muted' }, 'No clusters in this scan.');
    const grid = hosts.length
      ? h('div', { class: 'host-grid' }, hosts.map((hl) => h('button', {
        type: 'button', class: 'host-tile', onclick: () => ctrl.go('hosts'),
        title: hl.up ? null : isolated(hl.name) + ' · not connected',
        'aria-label': isolated(hl.name) + ': CPU ' + Math.round(clampPct(hl.cpu)) + '%, memory ' + Math.round(clampPct(hl.memory)) + '%',
      }, heatCell(hl, 'CPU', hl.cpu), heatCell(hl, 'memory', hl.memory), h('span', { class: 'host-name' }, shortHost(hl.name)))))
      : h('p', { class: 'muted' }, 'No hosts in this scan.');
    mount(box,
      h('div', { class: 'section-head' }, h('h2', { class: 'section-heading' }, 'Capacity'), chips),
      h('div', { class: 'panels two' },
        h('section', { class: 'panel' },
          h('div', { class: 'panel-head' }, h('h2', { class: 'panel-title' }, 'Cluster capacity'), h('span', { class: 'panel-note muted' }, '% used')),
          capRows,
          moreClusters,
          legend([['Under 75%', 'ok'], ['75–89% · watch', 'warn'], ['90%+ · act', 'crit']])),
        panel(ctrl, 'Host load', viewLink(ctrl, 'ESXi hosts', 'hosts'),
          grid,
          moreHosts,
          // The legend names the colour of the theme in use.
          h('p', { class: 'muted small' }, 'Top: CPU · bottom: memory, % used. ',
            h('span', { class: 'only-light' }, 'Deep teal: 75% or more'),
            h('span', { class: 'only-dark' }, 'Bright teal: 75% or more')),
          h('div', { class: 'heat-scale', 'aria-hidden': 'true' }))));
    if (focusIndex !== undefined) {
      const chip = box.querySelector('.chip[data-i="' + focusIndex + '"]');
      if (chip) chip.focus();
    }
  };
  S.dashCluster = pick;
  draw();
  return box;
}

function attentionPanel(ctrl, ov) {
  const items = list(ov.attention);
  const body = items.length
    ? h('div', { class: 'attention' }, items.map((a) => h('button', {
      type: 'button', class: 'att-item', onclick: () => ctrl.go(a.view || '', a.query, a.sort),
    },
    h('span', { class: 'att-dot ' + (DOTS[a.severity] || 'dot-muted'), 'aria-hidden': 'true' }),
    h('span', { class: 'sr-only' }, SR_SEVERITY[a.severity] || 'Info: '),
    h('span', { class: 'att-text' }, h('span', { class: 'att-title' }, String(a.title ?? '')), h('span', { class: 'att-sub' }, String(a.sub ?? ''))),
    h('span', { class: 'att-view muted' }, ctrl.viewLabel(a.view) + ' →'))))
    : h('p', { class: 'muted' }, 'No findings. Everything Kestrelmark checks looks healthy.');
  const n = typeof ov.findings === 'number' ? ov.findings : 0;
  return h('section', { class: 'panel' },
    h('div', { class: 'panel-head' }, h('h2', { class: 'panel-title' }, 'Needs attention'), h('span', { class: 'panel-note muted' }, n + ' findings · worst first')),
    body);
}

function snapshotColumns(ctrl, bars) {
  const bs = list(bars);
  const max = Math.max(1, ...bs.map((b) => Number(b.value) || 0));
  return h('div', {
    class: 'columns', role: 'img',
    'aria-label': 'Snapshots by age: ' + bs.map((b) => (Number(b.value) || 0) + ' ' + b.label).join(', '),
  }, bs.map((b) => {
    const v = Number(b.value) || 0;
    const col = h('span', { class: 'col-fill ' + fillClass(b.tone) });
    col.style.height = Math.round(v / max * 100) + '%';
    return h('button', { type: 'button', class: 'col', title: v + ' snapshots, ' + b.label, onclick: () => ctrl.go('snapshots') },
      h('span', { class: 'col-value' }, String(v)),
      h('span', { class: 'col-plot' }, col),
      h('span', { class: 'col-label' }, String(b.label ?? '')));
  }));
}

const TASKS = [
  { title: 'Plan a migration', text: 'Size, placement and network layout of everything that has to move.', views: ['vms', 'disks', 'nics', 'overcommit'] },
  { title: 'Reclaim storage', text: 'Find space held by snapshots, orphans and VMs nobody uses.', views: ['snapshots', 'orphans', 'poweredoff', 'partitions'] },
  { title: 'Audit VM hygiene', text: 'Tools, hardware versions and leftovers that cause trouble later.', views: ['tools', 'hwversion', 'media', 'health'] },
  { title: 'Check compliance', text: 'Versions, licensing and what was scanned, for the audit file.', views: ['builds', 'licenses', 'hosts', 'source'] },
];

export function renderOverview(ctrl, main) {
  const ov = ctrl.S.overview || {};
  const dash = ov.dashboard || {};
  const tops = [];
  for (const p of registered()) {
    if (typeof p.overviewTop !== 'function') continue;
    try {
      const node = p.overviewTop(ctrl.appHost);
      if (node instanceof Node) tops.push(node);
    } catch {
      // An edition's hook must not break the page.
    }
  }
  const tiles = h('div', { class: 'tiles' }, list(ov.kpis).map((k) => h('button', {
    type: 'button', class: 'tile', onclick: () => ctrl.go(k.view || ''),
  },
  h('span', { class: 'tile-label' }, String(k.label ?? '')),
  h('span', { class: 'tile-value' }, String(k.value ?? '')),
  h('span', { class: 'tile-sub muted' }, String(k.sub ?? '')),
  list(k.parts).length ? [splitBar(k.parts, String(k.label ?? ''), false), partsLegend(k.parts)] : null)));
  const snap = list(dash.snapshotAge);
  const tools = list(dash.tools);
  const present = new Set(ctrl.S.views.map((v) => v.id));
  mount(main, h('div', { class: 'page overview' },
    h('h1', null, 'Overview'),
    h('p', { class: 'muted' }, 'What is in ' + String(ov.server ?? '') + ', and what needs a look. Click any panel, bar or finding to jump to the rows behind it.'),
    tops,
    tiles,
    capacitySection(ctrl, ov),
    h('h2', { class: 'section-heading' }, 'Inventory health'),
    h('div', { class: 'panels two' },
      attentionPanel(ctrl, ov),
      panel(ctrl, 'Findings by area', viewLink(ctrl, 'Health checks', 'health'),
        list(dash.findingAreas).length ? hbars(ctrl, dash.findingAreas, false) : h('p', { class: 'muted' }, 'No findings.'))),
    h('div', { class: 'panels two' },
      panel(ctrl, 'Fullest datastores', viewLink(ctrl, 'Datastores', 'datastores'),
        list(dash.datastores).length
          ? [hbars(ctrl, dash.datastores, true), legend([['OK', 'ok'], ['10–15% free', 'warn'], ['Under 10% free', 'crit']])]
          : h('p', { class: 'muted' }, 'No datastores in this scan.')),
      panel(ctrl, 'Snapshot age', viewLink(ctrl, 'Snapshots', 'snapshots'),
        snapshotColumns(ctrl, snap),
        legend([['Older than 30 days: consolidate or delete', 'crit']]))),
    h('div', { class: 'panels two' },
      panel(ctrl, 'Guest operating systems', viewLink(ctrl, 'Virtual machines', 'vms'),
        list(dash.guestOs).length ? hbars(ctrl, dash.guestOs, false) : h('p', { class: 'muted' }, 'No VMs in this scan.')),
      panel(ctrl, 'VMware Tools', viewLink(ctrl, 'VMware Tools', 'tools'),
        tools.length ? [splitBar(tools, 'VMware Tools', true), partsLegend(tools)] : h('p', { class: 'muted' }, 'No VMs in this scan.'))),
    h('h2', { class: 'section-heading' }, 'Start from a task'),
    h('div', { class: 'tasks' }, TASKS.map((t) => h('section', { class: 'panel task' },
      h('h3', { class: 'task-title' }, t.title),
      h('p', { class: 'muted' }, t.text),
      h('div', { class: 'task-links' }, t.views.filter((id) => present.has(id)).map((id) =>
        h('a', { href: '#/view/' + id, class: 'task-link' }, ctrl.viewLabel(id)))))))));
}
