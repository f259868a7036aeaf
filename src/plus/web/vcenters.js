// Several vCenters in one report: "Add vCenter…" in the "⋯" menu opens the
// list of the report's sources, with a form for another vCenter, a button
// for a saved scan, and Remove for each source.
import { register } from '../plugins.js';
import { certificateFields, certificateTitle, modal } from '../widgets.js';
import { timeText } from './history.js';

const FINGERPRINT_RE = /^[0-9A-F]{2}(:[0-9A-F]{2}){31}$/;
const KINDS = { live: 'Live', demo: 'Demo data', imported: 'Saved scan' };
const MAX_SOURCES = 10;

async function listSources(app) {
  const got = await app.call('GET', '/api/plus/sources');
  return Array.isArray(got && got.sources) ? got.sources : [];
}

// The refused certificate of a source whose rescan failed, or null.
function certificateOf(s) {
  const c = s && s.certificate;
  return c && typeof c.fingerprint === 'string' && FINGERPRINT_RE.test(c.fingerprint) ? c : null;
}

// The check-and-trust prompt for a source's new certificate; trusting it
// signs in again with it and rescans (the live connection's own vCenter
// through a refresh, an added one on its own). True when it was trusted.
async function trustSource(app, s) {
  const c = certificateOf(s);
  if (!c) return false;
  const message = c.listed === true
    ? 'The certificate of ' + s.server + ' is not the one this service\'s administrator trusts. If nobody replaced it, someone may be intercepting the connection; ask the administrator to check it.'
    : 'The certificate of ' + s.server + ' is not the one you trusted before. If nobody replaced it, someone may be intercepting the connection.';
  const ok = await app.certificateDialog({ server: s.server, certificate: c, message, network: !!(app.info && app.info.network) });
  if (!ok) return false;
  if (s.primary) {
    await app.refresh(c.fingerprint);
    return true;
  }
  try {
    await app.busy('Connecting to ' + s.server + ' and scanning…', () => app.call('POST', '/api/plus/sources/trust', { origin: s.origin, fingerprint: c.fingerprint }));
    await app.reload();
    app.toast('The new certificate of ' + s.server + ' is trusted, and ' + s.server + ' is scanned again.');
  } catch (err) {
    app.handleError(err);
  }
  return true;
}

// One lasting notice for the vCenters that the last refresh could not
// reach, until dismissed; a later refresh with other failures shows again.
let dismissedFailures = '';
function showFailures(app) {
  const failed = failedSources(app);
  const key = failed.map((s) => s.origin + '@' + s.failedAt).join('|');
  if (!failed.length) {
    app.dismissNotice('sources-failed');
    dismissedFailures = '';
    return;
  }
  if (key === dismissedFailures) return;
  const lines = [(failed.length === 1 ? 'One vCenter was not refreshed:' : failed.length + ' vCenters were not refreshed:')]
    .concat(failed.map((s) => s.server + ': ' + s.note));
  const actions = failed.filter(certificateOf).map((s) => ({ label: 'Check the certificate of ' + s.server + '…', run: () => trustSource(app, s) }));
  actions.onDismiss = () => { dismissedFailures = key; };
  app.notice('sources-failed', lines, actions);
}

function openSources(app) {
  const { h } = app;
  return modal('vcenters', (close, dlg) => {
    dlg.setAttribute('aria-labelledby', 'vc-title');
    const list = h('div', { class: 'vc-list' });
    const trust = h('div', { class: 'trust', hidden: true });
    const server = h('input', { type: 'text', id: 'vc-server', name: 'server', required: true, maxlength: 260, spellcheck: 'false', placeholder: 'vcenter2.example.local', autocomplete: 'off' });
    const user = h('input', { type: 'text', id: 'vc-user', name: 'username', required: true, maxlength: 256, spellcheck: 'false', autocomplete: 'username' });
    const pass = h('input', { type: 'password', id: 'vc-pass', name: 'password', autocomplete: 'current-password' });
    const add = h('button', { type: 'submit', class: 'btn primary', id: 'vc-add' }, 'Add and scan');
    const file = h('input', { type: 'file', accept: '.json,application/json', hidden: true, id: 'vc-file' });
    const addFile = h('button', { type: 'button', class: 'btn', id: 'vc-add-file', onclick: () => file.click() }, 'Add a saved scan…');
    let count = 0;
    let changed = false;

    // Without a live connection of its own (its session ended, or the report
    // began with a saved scan) the top bar offers no Refresh: the added
    // vCenters are rescanned from here.
    const rescan = h('button', {
      type: 'button', class: 'btn', id: 'vc-refresh', hidden: true,
      onclick: async () => {
        try {
          await after(await app.busy('Rescanning the vCenters…', () => app.call('POST', '/api/plus/sources/refresh')));
        } catch (err) {
          app.handleError(err);
        }
      },
    }, 'Refresh the vCenters');
    const draw = (sources) => {
      count = sources.length;
      rescan.hidden = !!(app.info && app.info.live) || !sources.some((x) => x.live);
      const full = count >= MAX_SOURCES;
      add.disabled = full;
      addFile.disabled = full;
      const rows = sources.map((s) => h('tr', { 'data-origin': s.origin, class: s.failedAt ? 'vc-failed' : null },
        h('td', null, s.server, s.note ? h('div', { class: s.failedAt ? 'vc-note warn' : 'muted' }, s.note) : null,
          certificateOf(s) ? h('button', { type: 'button', class: 'btn small', onclick: async () => { if (await trustSource(app, s)) draw(await listSources(app)); } }, 'Check the certificate…') : null),
        h('td', null, KINDS[s.kind] || s.kind),
        h('td', null, timeText(s.collectedAt)),
        h('td', { class: 'num' }, String(s.vms)),
        h('td', { class: 'num' }, String(s.hosts)),
        h('td', null, count > 1
          ? h('button', { type: 'button', class: 'btn small', 'aria-label': 'Remove ' + s.server, onclick: () => remove(s) }, 'Remove')
          : null)));
      list.replaceChildren(h('table', { class: 'vc-table' },
        h('thead', null, h('tr', null, h('th', null, 'Server'), h('th', null, 'Kind'), h('th', null, 'Collected'),
          h('th', { class: 'num' }, 'VMs'), h('th', { class: 'num' }, 'Hosts'), h('th', null, ''))),
        h('tbody', null, ...rows)),
      h('p', { class: 'muted' }, full ? 'This report holds the most vCenters it can (' + MAX_SOURCES + ').'
        : count + ' of up to ' + MAX_SOURCES + ' in this report.'));
    };

    const after = async (answer) => {
      changed = true;
      draw(Array.isArray(answer && answer.sources) ? answer.sources : await listSources(app));
      await app.reload();
    };

    const remove = async (s) => {
      const shared = await app.forEveryone('removes it from the report');
      const message = 'Its VMs, hosts and findings leave this report. The other sources stay.' + (shared ? ' ' + shared : '');
      const ok = await app.confirmDialog({ title: 'Remove ' + s.server + '?', message, confirmLabel: 'Remove' });
      if (!ok) return;
      try {
        await after(await app.busy('Removing ' + s.server + '…', () => app.call('POST', '/api/plus/sources/remove', { origin: s.origin })));
      } catch (err) {
        app.handleError(err);
      }
    };

    const showTrust = (err, creds) => {
      const c = err.certificate;
      const go = c.listed === true ? null : h('button', { type: 'button', class: 'btn primary', onclick: () => { trust.hidden = true; trust.replaceChildren(); connect(Object.assign({}, creds, { fingerprint: c.fingerprint })); } },
        c.changed === true ? 'Replace trusted certificate' : 'Trust and connect');
      const cancel = h('button', { type: 'button', class: 'btn', onclick: () => { trust.hidden = true; trust.replaceChildren(); } }, 'Cancel');
      // The same facts as the connect form's box, so the certificate can be
      // checked as carefully for the second vCenter as for the first.
      trust.replaceChildren(h('div', { class: 'trust-block' + (c.changed === true ? ' changed' : '') },
        h('h3', { class: 'trust-title' }, certificateTitle(c, creds.server)),
        h('p', null, err.message),
        certificateFields(c),
        h('p', { class: 'muted' }, c.listed === true
          ? 'The administrator of this service decides which certificate it trusts for ' + creds.server + '.'
          : ['Compare the fingerprint with the one your vCenter shows. Trusting pins this exact certificate for ', creds.server, '.']),
        h('div', { class: 'card-actions' }, go, cancel)));
      trust.hidden = false;
    };

    const connect = async (creds) => {
      add.disabled = true;
      try {
        const answer = await app.busy('Connecting to ' + creds.server + ' and scanning. Large environments can take a few minutes…',
          () => app.call('POST', '/api/plus/sources/connect', creds));
        pass.value = '';
        server.value = '';
        await after(answer);
        app.toast(creds.server + ' is now in the report.');
      } catch (err) {
        const c = err && err.certificate;
        if (c && typeof c.fingerprint === 'string' && FINGERPRINT_RE.test(c.fingerprint)) showTrust(err, creds);
        else app.handleError(err);
      } finally {
        add.disabled = count >= MAX_SOURCES;
      }
    };

    // Laid out as the connect form is: each label above its field.
    const form = h('form', { class: 'form vc-form', onsubmit: (e) => {
      e.preventDefault();
      connect({ server: server.value.trim(), username: user.value.trim(), password: pass.value });
    } },
    h('label', { for: 'vc-server' }, 'Server'), server,
    h('label', { for: 'vc-user' }, 'Username'), user,
    h('label', { for: 'vc-pass' }, 'Password'), pass,
    h('div', { class: 'card-actions' }, add, addFile));

    file.addEventListener('change', async () => {
      const f = file.files && file.files[0];
      file.value = '';
      if (!f) return;
      if (f.size > app.maxScanFile) {
        app.toast('This file is larger than the 2 GiB a scan file may have.');
        return;
      }
      try {
        await after(await app.busy('Reading ' + f.name + '…', () => app.call('POST', '/api/plus/sources/import?file=' + encodeURIComponent(f.name), f)));
      } catch (err) {
        app.handleError(err);
      }
    });

    const done = h('button', { type: 'button', class: 'btn', id: 'vc-close', onclick: () => close(changed) }, 'Close');
    dlg.replaceChildren(
      h('h2', { id: 'vc-title', class: 'dialog-title' }, 'vCenters in this report'),
      h('p', { class: 'dialog-text' }, 'Put up to 10 vCenters side by side in one report. Each keeps its own hosts, clusters and datastores, even where names repeat.'),
      list, form, file, trust,
      h('div', { class: 'dialog-actions' }, rescan, done));
    listSources(app).then(draw, (err) => app.handleError(err));
    return server;
  });
}

function failedSources(app) {
  const ext = app.info && app.info.ext;
  return ext && ext.sources && Array.isArray(ext.sources.failed) ? ext.sources.failed : [];
}

register({
  frame: (app) => showFailures(app),
  sourceLines: (app) => failedSources(app).map((s) => 'Not refreshed: ' + s.server),
  actions: (app) => [
    { key: 'vcenters', place: 'more', icon: 'server', label: 'Add vCenter…', sub: 'Up to 10 in one report', run: () => openSources(app) },
  ],
});
