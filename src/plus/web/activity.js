// Team activity: who did what, newest first, and the notices of what other
// signed-in users changed in the report everyone shares ("ops2 closed the
// scan"), after which the page shows the report as it now is.
import { isolated, mount } from '../dom.js';
import { register } from '../plugins.js';
import { modal, table } from '../widgets.js';
import { ensureStyles, timeText } from './history.js';

const BASE = '/api/plus/activity';
const POLL_MS = 3000;

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// What each action reads as after the account's name; `on` names what it
// was done to, when the entry says.
const WORDS = table({
  'sign-in': () => 'signed in',
  'sign-out': () => 'signed out',
  'sign-in-failed': (d) => 'failed to sign in' + (d ? ' from ' + d : ''),
  connect: (d) => 'connected to ' + (d || 'a vCenter'),
  refresh: (d) => 'refreshed ' + (d || 'the scan'),
  'open-scan': (d) => 'opened a saved scan' + (d ? ' of ' + d : ''),
  'open-demo': () => 'opened the demo data',
  'close-scan': (d) => (d ? 'disconnected from ' + d + ' and closed the scan' : 'closed the scan'),
  'add-source': (d) => 'added ' + (d || 'a source') + ' to the report',
  'remove-source': (d) => 'removed ' + (d || 'a source') + ' from the report',
  'start-comparison': (d) => 'started a comparison' + (d ? ' with ' + d : ''),
  'end-comparison': () => 'ended the comparison',
  'keep-scan': (d) => 'kept the scan' + (d ? ' of ' + d : '') + ' in History',
  'delete-scan': (d) => 'deleted a kept scan' + (d ? ' of ' + d : ''),
  'create-schedule': (d) => 'created the schedule ' + d,
  'change-schedule': (d) => 'changed the schedule ' + d,
  'pause-schedule': (d) => 'paused the schedule ' + d,
  'resume-schedule': (d) => 'resumed the schedule ' + d,
  'run-schedule': (d) => 'ran the schedule ' + d,
  'delete-schedule': (d) => 'deleted the schedule ' + d,
  'use-api-token': (d) => 'used the API token ' + d,
  'message-sent': (d) => 'sent ' + (d || 'a message') + ' after a scheduled scan',
  'message-not-sent': (d) => 'could not send ' + (d || 'a message') + ' after a scheduled scan',
});

// The service's own actions, which no account did.
const SERVICE_ACTIONS = new Set(['message-sent', 'message-not-sent']);

// The account as shown: the private-link mode has no accounts.
export function who(e) {
  return isolated(text(e.account)) || (SERVICE_ACTIONS.has(text(e.action)) ? 'Kestrelmark' : 'You');
}

// "ops2 closed the scan".
export function sentence(e) {
  const words = WORDS[text(e.action)];
  const detail = isolated(text(e.detail));
  return who(e) + ' ' + (words ? words(detail) : text(e.action) + (detail ? ' (' + detail + ')' : ''));
}

function page(app, data) {
  const entries = list(data.entries);
  const rows = entries.map((e) => app.h('tr', null,
    app.h('td', { class: 'mono' }, timeText(e.at)),
    app.h('td', null, app.h('b', null, who(e))),
    app.h('td', null, sentence(e).slice(who(e).length + 1))));
  return [
    entries.length
      ? app.h('div', { class: 'history-scroll' },
        app.h('table', { class: 'history-table activity-table' },
          app.h('thead', null, app.h('tr', null, ['Time', 'Account', 'What'].map((c) => app.h('th', { scope: 'col' }, c)))),
          app.h('tbody', null, rows)))
      : app.h('p', { class: 'muted' }, 'Nothing recorded yet.'),
    app.h('p', { class: 'muted history-foot' }, data.persistent
      ? 'Kept in the history database with the scans, for as long as scans are kept.'
      : 'History is off, so this lasts only until Kestrelmark closes.'),
  ];
}

export function openActivity(app) {
  ensureStyles('history');
  return modal('activity-dialog', (close, dlg) => {
    const content = app.h('div', { class: 'history-body' }, app.h('p', { class: 'muted' }, 'Loading the activity…'));
    const closeBtn = app.h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Close', title: 'Close', onclick: () => close(false) },
      app.icon('close'));
    dlg.setAttribute('aria-labelledby', 'activity-title');
    mount(dlg,
      app.h('div', { class: 'history-head' },
        app.h('h2', { id: 'activity-title', class: 'dialog-title' }, 'Team activity'), closeBtn),
      app.h('p', { class: 'dialog-text' }, 'Who did what: scans, comparisons, kept scans, schedules and sign-ins.'),
      content);
    app.call('GET', BASE).then((data) => {
      if (dlg.isConnected) mount(content, page(app, data));
    }, (err) => {
      content.replaceChildren(app.h('p', { class: 'history-off' }, 'Could not load the activity: ', err && err.message ? err.message : String(err)));
      app.handleError(err);
    });
    return closeBtn;
  });
}

// Watches for what other users change (network mode only): each change is
// told in a notice that stays until dismissed, and the page then shows the
// report as it is now. Several changes at once are told together.
let watching = false;
function watch(app) {
  if (watching) return;
  const info = app.info || {};
  if (!info.network) return;
  watching = true;
  let after = num(info.ext && info.ext.activity && info.ext.activity.last);
  const poll = async () => {
    try {
      const data = await app.call('GET', BASE + '?after=' + after);
      const me = text((app.info || {}).user);
      const news = list(data.entries).filter((e) => e.shared && text(e.account) !== me);
      after = Math.max(after, num(data.last));
      if (news.length) {
        app.toast(news.map(sentence).join('. ') + '.', null, { lasting: true });
        await app.sync();
      }
    } catch {
      // Signed out or stopped: the next tick tries again.
    }
    setTimeout(poll, POLL_MS);
  };
  setTimeout(poll, POLL_MS);
}

function teamButton(app) {
  return app.h('button', { type: 'button', class: 'btn wide', onclick: () => openActivity(app) }, 'Team activity');
}

register({
  actions: (app) => {
    watch(app);
    if (!(app.info && app.info.network)) return [];
    return [{
      key: 'activity', place: 'more', icon: 'history', label: 'Team activity…', sub: 'Who did what',
      run: () => openActivity(app),
    }];
  },
  connect: (app) => {
    watch(app);
    return app.info && app.info.network ? teamButton(app) : null;
  },
});
