// Scheduled scans: scans that run on their own, hourly, daily or weekly,
// while Kestrelmark is open. Each run is kept in the history (it never
// replaces the report on screen) and may write a workbook or a scan file
// into a folder, and tell its recipients and webhooks what it found.
// Passwords and webhook secrets are sent once and held in the program's
// memory only, so after a restart a schedule waits for its password.
import { mount } from '../dom.js';
import { register } from '../plugins.js';
import { modal, table } from '../widgets.js';
import { ensureStyles, timeText } from './history.js';

const BASE = '/api/plus/schedules';
const POLL_MS = 15000;
const DAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const two = (n) => String(num(n)).padStart(2, '0');

// "Daily at 06:30", "Hourly at :15", "Weekly on Monday at 07:00".
export function whenText(s) {
  if (s.every === 'hourly') return 'Hourly at :' + two(s.minute);
  const at = ' at ' + two(s.hour) + ':' + two(s.minute);
  if (s.every === 'weekly') return 'Weekly on ' + (DAYS[num(s.weekday)] || '—') + at;
  return 'Daily' + at;
}

// A run of several vCenters that scanned some of them.
const partly = (s) => !!s.lastError && num(s.lastScan) > 0 && list(s.sources).length > 0;

// The last result: "—" before the first run, the counts or the error, or
// both for a run of several vCenters that could not scan them all.
export function resultText(s) {
  if (!s.lastRun) return 'Not run yet';
  const counts = num(s.lastVms) + (s.lastVms === 1 ? ' VM' : ' VMs') + ', ' +
    num(s.lastHosts) + (s.lastHosts === 1 ? ' host' : ' hosts');
  if (partly(s)) return 'Partly done ' + timeText(s.lastRun) + ': ' + counts + '. ' + s.lastError;
  if (s.lastError) return 'Failed ' + timeText(s.lastRun) + ': ' + s.lastError;
  return 'Done ' + timeText(s.lastRun) + ': ' + counts;
}

const SEND_WORDS = table({ every: 'after every run', changed: 'only when something changed', critical: 'only when there are new critical findings' });
const STATE_WORDS = table({ sent: 'sent', waiting: 'waiting', failed: 'not sent' });

// "Mail to a@x, b@y, 1 webhook, after every run"; "" when nobody is told.
export function messagesText(s) {
  const to = list(s.recipients).map(text);
  const hooks = list(s.webhooks).length;
  const parts = [];
  if (to.length) parts.push('Mail to ' + to.join(', '));
  if (hooks) parts.push(hooks + (hooks === 1 ? ' webhook' : ' webhooks'));
  if (!parts.length) return '';
  return parts.join(', ') + ', ' + (SEND_WORDS[text(s.send)] || SEND_WORDS.every);
}

// How one message of the last run went: "Mail to a@x: sent",
// "Webhook https://…: waiting (try 2 failed: …; next 2027-01-04 06:31 UTC)".
export function deliveryText(d) {
  const what = (d.channel === 'webhook' ? 'Webhook ' : 'Mail to ') + text(d.target);
  const state = STATE_WORDS[text(d.state)] || text(d.state);
  if (d.state === 'sent') return what + ': sent' + (num(d.attempts) > 1 ? ' after ' + num(d.attempts) + ' tries' : '');
  if (d.state === 'waiting' && !num(d.attempts)) return what + ': waiting';
  let out = what + ': ' + state;
  if (d.error) out += ' (' + (d.state === 'waiting' ? 'try ' + num(d.attempts) + ' failed: ' : '') + text(d.error);
  if (d.state === 'waiting' && d.nextAttempt) out += '; next ' + timeText(d.nextAttempt);
  if (d.error) out += ')';
  return out;
}

// Every attempt of a message, one a line: "2027-01-04 06:01 UTC: failed: …".
export function triesText(d) {
  return list(d.tries).map((t) => timeText(t.at) + ': ' + (t.error ? 'failed: ' + text(t.error) : 'sent')).join('\n');
}

function field(app, label, input) {
  return app.h('label', { class: 'sched-field' }, app.h('span', { class: 'sched-label' }, label), input);
}

function input(app, props, value) {
  const el = app.h('input', props);
  if (value !== undefined) el.value = String(value);
  return el;
}

function select(app, props, options, value) {
  const el = app.h('select', props, options.map(([v, label]) => {
    const o = app.h('option', null, label);
    o.value = v;
    return o;
  }));
  el.value = String(value);
  return el;
}

// The form of one schedule; `s` is a schedule to change, or null for a new one.
function form(app, s, done) {
  const cur = s || { every: 'daily', hour: 6, minute: 0, weekday: 1, server: '', username: '', folder: '' };
  const server = input(app, { name: 'server', required: true, autocomplete: 'off', spellcheck: 'false' }, cur.server);
  const username = input(app, { name: 'username', required: true, autocomplete: 'username' }, cur.username);
  const password = input(app, { name: 'password', type: 'password', autocomplete: 'current-password',
    placeholder: s && s.hasPassword ? 'Unchanged' : '' });
  const fingerprint = input(app, { name: 'fingerprint', autocomplete: 'off', spellcheck: 'false',
    placeholder: 'Only for a certificate your system does not trust' }, cur.fingerprint || '');
  const every = select(app, { name: 'every' }, [['hourly', 'Hourly'], ['daily', 'Daily'], ['weekly', 'Weekly']], cur.every);
  const time = input(app, { name: 'time', type: 'time' }, two(cur.hour) + ':' + two(cur.minute));
  const minute = input(app, { name: 'minute', type: 'number', inputmode: 'numeric' }, cur.minute);
  const weekday = select(app, { name: 'weekday' }, DAYS.map((d, i) => [String(i), d]), cur.weekday);
  const workbook = input(app, { name: 'workbook', type: 'checkbox', checked: !!cur.workbook });
  const scanFile = input(app, { name: 'scanFile', type: 'checkbox', checked: !!cur.scanFile });
  const folder = input(app, { name: 'folder', placeholder: '/home/you/scans', spellcheck: 'false' }, cur.folder);
  const recipients = input(app, { name: 'recipients', spellcheck: 'false', autocomplete: 'off',
    placeholder: 'ops@example.com, lead@example.com' }, list(cur.recipients).map(text).join(', '));
  const send = select(app, { name: 'send' }, [['every', 'After every run'], ['changed', 'Only when something changed'],
    ['critical', 'Only when there are new critical findings']], text(cur.send) || 'every');
  const attachPdf = input(app, { name: 'attachPdf', type: 'checkbox', checked: !!cur.attachPdf });
  const attachChanges = input(app, { name: 'attachChanges', type: 'checkbox', checked: !!cur.attachChanges });
  // The other vCenters, each with its own user and password: a schedule
  // made from a report of several scans them all, each on its own.
  const sourceRows = app.h('div', { class: 'sched-sources' });
  const sources = [];
  const addSource = (src) => {
    const host = input(app, { name: 'sourceServer', class: 'mono', 'aria-label': 'vCenter' }, text(src.server));
    host.readOnly = true;
    const user = input(app, { name: 'sourceUsername', autocomplete: 'off', 'aria-label': 'User name for ' + text(src.server) }, text(src.username));
    const pass = input(app, { name: 'sourcePassword', type: 'password', autocomplete: 'new-password', 'aria-label': 'Password for ' + text(src.server),
      placeholder: src.held ? 'Unchanged' : 'Password' });
    const pin = input(app, { name: 'sourceFingerprint', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Certificate fingerprint for ' + text(src.server),
      placeholder: 'Certificate fingerprint (only if not trusted)' }, text(src.fingerprint));
    const row = { host, user, pass, pin, el: null };
    row.el = app.h('div', { class: 'sched-source' }, host, user, pass, pin,
      app.h('button', { type: 'button', class: 'btn', onclick: () => { row.el.remove(); sources.splice(sources.indexOf(row), 1); } }, 'Remove'));
    sources.push(row);
    sourceRows.append(row.el);
  };
  list(cur.sources).forEach((src) => addSource({ ...src, held: !!(s && s.hasPassword) }));
  const fromReport = app.h('div', { class: 'sched-from-report', hidden: true });
  if (!s) {
    // Offered when the report on screen has several vCenters.
    app.call('GET', '/api/plus/sources').then((data) => {
      const live = list(data && data.sources).filter((src) => (src.live || src.kind === 'live') && text(src.server));
      if (live.length < 2 || !fromReport.isConnected) return;
      const take = app.h('button', { type: 'button', class: 'btn', onclick: () => {
        server.value = text(live[0].server);
        for (const row of [...sources]) row.el.remove();
        sources.length = 0;
        live.slice(1).forEach((src) => addSource({ server: src.server, username: username.value.trim() }));
        fromReport.hidden = true;
      } }, `Cover the ${live.length} vCenters of this report`);
      mount(fromReport, take);
      fromReport.hidden = false;
    }, () => {});
  }
  const hookRows = app.h('div', { class: 'sched-hooks' });
  const hooks = [];
  const addHook = (h) => {
    const url = input(app, { name: 'webhookUrl', spellcheck: 'false', autocomplete: 'off', placeholder: 'https://chat.example.com/hooks/…', 'aria-label': 'Webhook URL' }, text(h && h.url));
    const format = select(app, { name: 'webhookFormat', 'aria-label': 'Webhook format' }, [['json', 'JSON'], ['text', 'Chat text']], text(h && h.format) || 'json');
    const pin = input(app, { name: 'webhookFingerprint', spellcheck: 'false', autocomplete: 'off', placeholder: 'Certificate fingerprint (only if not trusted)', 'aria-label': 'Webhook certificate fingerprint' }, text(h && h.fingerprint));
    const secret = input(app, { name: 'webhookSecret', type: 'password', autocomplete: 'new-password', 'aria-label': 'Webhook secret',
      placeholder: h && h.signed ? (h.secretHeld ? 'Secret unchanged' : 'Enter the secret again') : 'Shared secret (optional)' });
    const row = { url, format, pin, secret, signed: !!(h && h.signed), el: null };
    row.el = app.h('div', { class: 'sched-hook' }, url, format, pin, secret,
      app.h('button', { type: 'button', class: 'btn', onclick: () => { row.el.remove(); hooks.splice(hooks.indexOf(row), 1); } }, 'Remove'));
    hooks.push(row);
    hookRows.append(row.el);
  };
  list(cur.webhooks).forEach(addHook);
  const testResult = app.h('p', { class: 'sched-test', role: 'status' });
  const error = app.h('p', { class: 'sched-error', role: 'alert' });
  const messages = () => ({
    recipients: recipients.value, send: send.value, attachPdf: attachPdf.checked, attachChanges: attachChanges.checked,
    webhooks: hooks.map((r) => ({ url: r.url.value.trim(), format: r.format.value, fingerprint: r.pin.value.trim(),
      secret: r.secret.value, signed: r.signed })),
  });
  const sendTest = async () => {
    mount(testResult, 'Sending…');
    try {
      const res = await app.call('POST', `${BASE}/test`, { id: s ? Number(s.id) : 0, server: server.value.trim(), ...messages() });
      mount(testResult, list(res.results).map((r) => app.h('span', { class: r.ok ? 'sched-ok' : 'sched-failed' },
        (r.channel === 'webhook' ? 'Webhook ' : 'Mail to ') + text(r.target) + (r.ok ? ': sent' : ': ' + text(r.error)))));
    } catch (err) {
      if (err && typeof err.status === 'number' && err.status === 400) mount(testResult, app.h('span', { class: 'sched-failed' }, err.message));
      else { mount(testResult); app.handleError(err); }
    }
  };
  const timeRow = field(app, 'Time', time);
  const minuteRow = field(app, 'Minute past the hour', minute);
  const dayRow = field(app, 'Day', weekday);
  const shown = () => {
    timeRow.hidden = every.value === 'hourly';
    minuteRow.hidden = every.value !== 'hourly';
    dayRow.hidden = every.value !== 'weekly';
  };
  every.addEventListener('change', shown);
  shown();
  const submit = async (e) => {
    e.preventDefault();
    const [hh, mm] = (time.value || '00:00').split(':').map((x) => Number(x));
    const body = {
      server: server.value.trim(), username: username.value.trim(), password: password.value,
      fingerprint: fingerprint.value.trim(),
      every: every.value, hour: hh, minute: every.value === 'hourly' ? Number(minute.value) : mm,
      weekday: Number(weekday.value), workbook: workbook.checked, scanFile: scanFile.checked,
      folder: folder.value.trim(), paused: !!(s && s.paused), ...messages(),
      sources: sources.map((r) => ({ server: r.host.value.trim(), username: r.user.value.trim(), password: r.pass.value, fingerprint: r.pin.value.trim() })),
    };
    try {
      await app.call('POST', s ? `${BASE}/${Number(s.id)}` : BASE, body);
      password.value = '';
      for (const r of sources) r.pass.value = '';
      done(true);
    } catch (err) {
      if (err && typeof err.status === 'number' && err.status === 400) mount(error, err.message);
      else app.handleError(err);
    }
  };
  return app.h('form', { class: 'sched-form', onsubmit: submit },
    field(app, 'Server', server), field(app, 'User name', username), field(app, 'Password', password),
    field(app, 'Certificate fingerprint (SHA-256)', fingerprint),
    fromReport,
    sources.length || !s ? app.h('div', { class: 'sched-label' }, 'Other vCenters, each with its own user and password') : null,
    sourceRows,
    field(app, 'Runs', every), timeRow, minuteRow, dayRow,
    app.h('label', { class: 'sched-check' }, workbook, ' Write an Excel workbook'),
    app.h('label', { class: 'sched-check' }, scanFile, ' Write a scan file'),
    field(app, 'Into the folder', folder),
    app.h('fieldset', { class: 'sched-messages' }, app.h('legend', null, 'Messages after each run'),
      field(app, 'Mail to', recipients), app.h('div', { class: 'sched-label' }, 'Webhooks'), hookRows,
      app.h('div', null, app.h('button', { type: 'button', class: 'btn', onclick: () => addHook(null) }, 'Add a webhook')),
      field(app, 'Send', send),
      app.h('label', { class: 'sched-check' }, attachPdf, ' Attach the PDF report'),
      app.h('label', { class: 'sched-check' }, attachChanges, ' Attach the changes (CSV)'),
      app.h('div', null, app.h('button', { type: 'button', class: 'btn', onclick: sendTest }, 'Send a test message')),
      testResult),
    error,
    app.h('div', { class: 'dialog-actions' },
      app.h('button', { type: 'button', class: 'btn', onclick: () => done(false) }, 'Cancel'),
      app.h('button', { type: 'submit', class: 'btn primary' }, s ? 'Save' : 'Create schedule')));
}

// Whose the schedule is: only its owner runs, changes or deletes it (one
// without an owner, made before there were accounts, is anyone's to take).
const mine = (s) => s.mine !== false;
const ownerless = (s) => !text(s.owner);

function statusText(s) {
  if (s.paused) return 'Paused';
  if (s.running) return 'Running now…';
  if (mine(s) && !s.hasPassword) return 'Waiting for the password: Kestrelmark keeps no passwords, so enter it again after a restart.';
  if (s.next) return 'Next run ' + timeText(s.next);
  return 'Not due to run until ' + (text(s.owner) || 'its owner') + ' sees to it.';
}

function card(app, s, actions) {
  const status = statusText(s);
  const own = mine(s);
  return app.h('li', { class: 'sched-card', 'data-id': s.id },
    app.h('div', { class: 'sched-title' }, app.h('span', { class: 'mono' }, text(s.server)), ' ',
      app.h('span', { class: 'muted' }, 'as ' + text(s.username)),
      list(s.sources).length ? app.h('span', { class: 'sched-also' }, ' and ', list(s.sources).map((src, i) =>
        [i ? ', ' : '', app.h('span', { class: 'mono' }, text(src.server)), app.h('span', { class: 'muted' }, ' as ' + text(src.username))])) : null,
      text(s.owner) ? app.h('span', { class: 'muted sched-owner' }, ' · made by ' + text(s.owner)) : null),
    app.h('div', null, whenText(s), s.workbook || s.scanFile ? ' · writes into ' : '',
      s.workbook || s.scanFile ? app.h('span', { class: 'mono' }, text(s.folder)) : null),
    app.h('div', { class: 'sched-status' }, status),
    app.h('div', { class: s.lastError ? 'sched-result sched-failed' : 'sched-result' }, resultText(s)),
    messagesText(s) ? app.h('div', { class: 'sched-messages-line muted' }, messagesText(s)) : null,
    list(s.deliveries).length ? app.h('ul', { class: 'sched-deliveries' }, list(s.deliveries).map((d) =>
      app.h('li', { class: d.state === 'sent' ? 'sched-ok' : d.error ? 'sched-failed' : '', title: triesText(d) || null },
        deliveryText(d)))) : null,
    app.h('div', { class: 'sched-actions' },
      own || ownerless(s) ? app.h('button', { type: 'button', class: 'btn', onclick: () => actions.edit(s) }, own && s.hasPassword ? 'Edit' : own ? 'Enter password' : 'Make it mine') : null,
      own ? app.h('button', { type: 'button', class: 'btn', onclick: () => actions.pause(s) }, s.paused ? 'Resume' : 'Pause') : null,
      own ? app.h('button', { type: 'button', class: 'btn', disabled: !s.hasPassword || s.running, onclick: () => actions.runNow(s) }, 'Run now') : null,
      s.lastScan ? app.h('button', { type: 'button', class: 'btn', onclick: () => actions.openScan(s) }, 'Open result') : null,
      own || ownerless(s) ? app.h('button', { type: 'button', class: 'btn', onclick: () => actions.remove(s) }, 'Delete') : null));
}

export function openSchedules(app) {
  ensureStyles('schedules');
  return modal('sched-dialog', (close, dlg) => {
    closeDialog = () => close(true);
    const body = app.h('div', { class: 'sched-body' }, app.h('p', { class: 'muted' }, 'Loading the schedules…'));
    const closeBtn = app.h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Close', title: 'Close', onclick: () => close(false) }, app.icon('close'));
    let timer = 0;
    let editing = false;
    const load = async () => {
      clearTimeout(timer);
      if (editing) return;
      try {
        const data = await app.call('GET', BASE);
        if (!dlg.isConnected || editing) return;
        draw(data);
        // Running schedules change by themselves: look again while the page is open.
        timer = setTimeout(() => { if (dlg.isConnected) load(); }, 3000);
      } catch (err) {
        app.handleError(err);
      }
    };
    const showForm = (s) => {
      editing = true;
      mount(body, form(app, s, (saved) => {
        editing = false;
        if (saved) app.toast(s ? 'The schedule was saved.' : 'The schedule was created.');
        load();
      }));
      const first = body.querySelector('input');
      if (first) first.focus();
    };
    const act = async (path, method = 'POST') => {
      try {
        await app.call(method, path);
        await load();
      } catch (err) {
        app.handleError(err);
      }
    };
    const actions = {
      edit: (s) => showForm(s),
      pause: (s) => act(`${BASE}/${Number(s.id)}/${s.paused ? 'resume' : 'pause'}`),
      runNow: (s) => act(`${BASE}/${Number(s.id)}/run`),
      remove: async (s) => {
        const ok = await app.confirmDialog({
          title: 'Delete this schedule?',
          message: `Scans of ${text(s.server)} stop running on their own. Scans already kept stay in the history.`,
          confirmLabel: 'Delete',
        });
        if (ok) await act(`${BASE}/${Number(s.id)}`, 'DELETE');
      },
      openScan: (s) => openResult(app, s),
    };
    const draw = (data) => {
      const items = list(data.schedules);
      mount(body,
        data.persistent ? null : app.h('p', { class: 'sched-note' }, 'History is off, so schedules last only until Kestrelmark closes.'),
        items.length ? app.h('ul', { class: 'sched-list' }, items.map((s) => card(app, s, actions)))
          : app.h('p', { class: 'muted' }, 'No schedules yet.'),
        app.h('div', { class: 'dialog-actions' },
          app.h('button', { type: 'button', class: 'btn primary', onclick: () => showForm(null) }, 'New schedule')));
    };
    dlg.setAttribute('aria-labelledby', 'sched-title');
    mount(dlg,
      app.h('div', { class: 'sched-head' }, app.h('h2', { id: 'sched-title', class: 'dialog-title' }, 'Scheduled scans'), closeBtn),
      app.h('p', { class: 'dialog-text' }, 'Scan and export hourly, daily or weekly while Kestrelmark is open.'),
      body);
    load();
    return closeBtn;
  });
}

// The dialog's close while it is open, so that a result opened from a notice
// shows above it.
let closeDialog = null;

// The scan a run kept: to read (its print report in a tab of its own, or
// its file) or, chosen on purpose, to show in place of the report everyone
// shares.
async function openResult(app, s) {
  const shared = await app.forEveryone('replaces the report');
  const choice = await app.modal('sched-result', (close, dlg) => {
    const cancel = app.h('button', { type: 'button', class: 'btn', onclick: () => close('') }, 'Cancel');
    dlg.setAttribute('aria-labelledby', 'sched-result-title');
    mount(dlg,
      app.h('h2', { id: 'sched-result-title', class: 'dialog-title' }, 'The scan of ' + text(s.server)),
      app.h('p', { class: 'dialog-text' }, 'Kept in History ' + timeText(s.lastRun) + '. Read its report in a new tab (the report on screen stays), download its file, or show it in place of the report on screen. ' +
        (shared || 'The report on screen then closes.')),
      app.h('div', { class: 'dialog-actions' }, cancel,
        app.h('button', { type: 'button', class: 'btn', onclick: () => close('file') }, 'Download the scan file'),
        app.h('button', { type: 'button', class: 'btn', onclick: () => close('replace') }, 'Replace the report'),
        app.h('button', { type: 'button', class: 'btn primary', onclick: () => close('read') }, 'Read its report')));
    return cancel;
  });
  try {
    if (choice === 'read') return await app.openInTab(`/api/plus/history/${Number(s.lastScan)}/pdf`);
    if (choice === 'file') return await app.download(`/api/plus/history/${Number(s.lastScan)}/file`);
    if (choice !== 'replace') return;
    await app.busy('Opening the scan…', () => app.call('POST', `/api/plus/history/${Number(s.lastScan)}/open`));
    if (closeDialog) closeDialog();
    await app.reload();
  } catch (err) {
    app.handleError(err);
  }
}

// Notices of runs that ended while the page is open: a run never replaces
// the report on screen, so the user hears of it and finds it in History.
// Runs are told apart by the moment they ended (the texts carry the zone's
// offset, so they are compared as times, not as text).
let watching = false;
function watch(app) {
  if (watching) return;
  watching = true;
  let seen = -1;  // the newest end seen; -1 before the first look
  const poll = async () => {
    try {
      const data = await app.call('GET', BASE);
      let newest = Math.max(seen, 0);
      for (const s of list(data.schedules)) {
        const ended = Date.parse(text(s.lastRun));
        if (Number.isNaN(ended)) continue;
        if (seen >= 0 && ended > seen) {
          if (partly(s)) {
            app.toast(`The scheduled scan of ${text(s.server)} and its other vCenters is kept in History, but: ${s.lastError}`,
              { label: 'Open', run: () => openResult(app, s) }, { lasting: true });
          } else if (s.lastError) app.toast(`The scheduled scan of ${text(s.server)} failed: ${s.lastError}`, null, { lasting: true });
          else {
            app.toast(`The scheduled scan of ${text(s.server)} finished and is kept in History.`,
              s.lastScan ? { label: 'Open', run: () => openResult(app, s) } : null, { lasting: true });
          }
        }
        newest = Math.max(newest, ended);
      }
      seen = newest;
    } catch {
      // Signed out or stopped: the next tick tries again.
    }
    setTimeout(poll, POLL_MS);
  };
  poll();
}

// On the connect screen: the way to the schedules, and which of the user's
// own wait for their passwords.
function connectPart(app) {
  const note = app.h('p', { class: 'muted sched-waiting', hidden: true });
  app.call('GET', BASE).then((data) => {
    const waiting = list(data.schedules).filter((s) => s.mine !== false && !s.hasPassword && !s.paused);
    if (!waiting.length) return;
    note.textContent = (waiting.length === 1 ? 'The schedule of ' : 'The schedules of ') +
      waiting.map((s) => text(s.server)).join(', ') + (waiting.length === 1 ? ' waits' : ' wait') + ' for its password: open Schedules to enter it.';
    note.hidden = false;
  }, () => {});
  return app.h('div', { class: 'sched-connect' },
    app.h('button', { type: 'button', class: 'btn wide', onclick: () => openSchedules(app) }, 'Schedules'), note);
}

register({
  connect: (app) => {
    watch(app);
    return connectPart(app);
  },
  actions: (app) => {
    watch(app);
    return [{
      key: 'schedules', place: 'more', icon: 'calendar', label: 'Schedules…', sub: 'Scans that run on their own',
      run: () => openSchedules(app),
    }];
  },
});
