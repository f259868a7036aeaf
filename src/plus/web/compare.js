// Compare: the loaded scan against an earlier one, a kept scan of the history
// or a scan file. The server adds the views "Changes" and "Findings changes"
// to the report while a comparison is active; this module offers the
// chooser, the Overview's "Since …" panel and the filters of those views.
import { isolated } from '../dom.js';
import { register } from '../plugins.js';
import { timeText } from './history.js';

const API = '/api/plus/compare';
const CHANGES = 'changes';
const FINDINGS = 'findingchanges';

// The server's word on the comparison: {active, label, since, counts…}.
let current = { active: false };

async function fetchState(host) {
  try {
    const s = await host.call('GET', API);
    current = s && typeof s === 'object' ? s : { active: false };
  } catch (err) {
    current = { active: false };
    if (err && err.name === 'AuthError') host.handleError(err);
  }
  return current;
}

// Kept scans, newest first, when the history is there; none otherwise. The
// scan on screen is left out: compared with itself it has no changes.
async function keptScans(host) {
  try {
    const list = await host.call('GET', '/api/plus/history');
    const scans = list && Array.isArray(list.scans) ? list.scans : [];
    const shown = host.info && host.info.source ? host.info.source : {};
    return scans.filter((s) => s && typeof s.id === 'number' &&
      !(s.server === shown.server && s.collectedAt === shown.collectedAt));
  } catch (err) {
    if (err && err.name === 'AuthError') host.handleError(err);
    return [];
  }
}

function plural(n, one, many) {
  return n + ' ' + (n === 1 ? one : many);
}

function countsLine(s) {
  return [
    plural(Number(s.added) || 0, 'added', 'added'),
    plural(Number(s.removed) || 0, 'removed', 'removed'),
    plural(Number(s.changed) || 0, 'changed', 'changed'),
    plural(Number(s.newFindings) || 0, 'new finding', 'new findings'),
    plural(Number(s.resolvedFindings) || 0, 'resolved', 'resolved'),
  ].join(' · ');
}

// Runs one start or end request, then shows the report as it now is.
async function apply(host, message, request, then) {
  try {
    await host.busy(message, async () => {
      current = (await request()) || { active: false };
      await host.reload();
    });
    if (then) then();
  } catch (err) {
    host.handleError(err);
  }
}

function startWithFile(host, file) {
  if (file.size > host.maxScanFile) {
    host.toast('That file is larger than 2 GB.');
    return;
  }
  apply(host, 'Comparing with ' + isolated(file.name) + '…', () => host.call('POST', API + '/file?name=' + encodeURIComponent(file.name), file),
    () => host.go(CHANGES));
}

function startWithKept(host, scan) {
  apply(host, 'Comparing with the scan of ' + scanLabel(scan) + '…', () => host.call('POST', API + '/kept/' + encodeURIComponent(String(scan.id))),
    () => host.go(CHANGES));
}

// Others signed in see the comparison too: they are named before it ends.
async function endComparison(host) {
  const shared = host.forEveryone ? await host.forEveryone('ends the comparison') : '';
  if (shared && !(await host.confirmDialog({ title: 'End the comparison?', message: shared, confirmLabel: 'End comparison' }))) return;
  apply(host, 'Ending the comparison…', () => host.call('DELETE', API), () => host.go(''));
}

function scanLabel(scan) {
  return [String(scan.server || ''), timeText(scan.collectedAt)].filter(Boolean).join(' · ');
}

async function chooser(host) {
  const { h } = host;
  const kept = await keptScans(host);
  const file = h('input', { type: 'file', accept: '.json,application/json', hidden: true, 'aria-hidden': 'true', tabindex: '-1' });
  await host.modal('compare', (close, dlg) => {
    file.addEventListener('change', () => {
      const f = file.files && file.files[0];
      file.value = '';
      if (!f) return;
      close(true);
      startWithFile(host, f);
    });
    const choose = h('button', { type: 'button', class: 'btn', onclick: () => file.click() }, host.icon('upload', 18), 'Choose a scan file…');
    const cancel = h('button', { type: 'button', class: 'btn', onclick: () => close(false) }, 'Cancel');
    const list = kept.length
      ? h('div', { class: 'compare-kept', role: 'list', 'aria-label': 'Kept scans' }, kept.map((s) => h('button', {
        type: 'button', class: 'recent-item', role: 'listitem',
        onclick: () => { close(true); startWithKept(host, s); },
      }, h('span', { class: 'mono' }, String(s.server || '')), h('span', { class: 'recent-user' }, timeText(s.collectedAt)))))
      : null;
    dlg.setAttribute('aria-labelledby', 'compare-title');
    // replaceChildren writes a null out as the text "null": leave them out.
    dlg.replaceChildren(...[
      h('h2', { id: 'compare-title', class: 'dialog-title' }, 'Compare scans'),
      h('p', { class: 'dialog-text' }, 'Compare this scan with earlier saved scans to see what was added, removed or changed.'),
      current.active ? h('p', { class: 'muted' }, 'Now compared with ' + String(current.label || '') + ', since ' + String(current.since || '') + '.') : null,
      list,
      file,
      h('div', { class: 'dialog-actions' },
        current.active ? h('button', { type: 'button', class: 'btn', onclick: () => { close(true); endComparison(host); } }, 'End comparison') : null,
        choose, cancel)].filter(Boolean));
    return kept.length ? list.querySelector('button') : choose;
  });
}

// The Overview's panel, filled once the server has said how things stand.
function sincePanel(host) {
  const { h } = host;
  const box = h('div', { class: 'compare-since' });
  fetchState(host).then((s) => {
    if (!s.active || !box.isConnected) return;
    box.replaceChildren(h('section', { class: 'panel', 'aria-labelledby': 'since-title' },
      h('div', { class: 'panel-head' },
        h('h2', { id: 'since-title', class: 'panel-title' }, 'Since ' + String(s.since || '')),
        h('a', { class: 'panel-link', href: '#/view/' + CHANGES }, 'Changes →')),
      h('p', null, countsLine(s)),
      h('p', { class: 'muted' }, 'Compared with ' + String(s.label || '') + '. ',
        h('a', { class: 'panel-link', href: '#/view/' + FINDINGS }, 'Findings changes →')),
      h('div', { class: 'dialog-actions' },
        h('button', { type: 'button', class: 'btn', onclick: () => endComparison(host) }, 'End comparison'))));
  });
  return box;
}

register({
  groups: ['Changes'],
  actions: (host) => [{
    key: 'compare',
    node: host.h('button', { type: 'button', class: 'btn bar-btn', title: 'Compare scans', onclick: () => chooser(host) },
      host.icon('compare', 18), host.h('span', { class: 'btn-label' }, 'Compare…')),
  }],
  overviewTop: (host) => sincePanel(host),
  viewFilters: (view) => {
    if (view.id === CHANGES) return [{ label: 'Kind', column: 'Kind' }, { label: 'Change', column: 'Change' }];
    if (view.id === FINDINGS) return [{ label: 'Change', column: 'Change' }, { label: 'Severity', column: 'Severity' }];
    return [];
  },
});
