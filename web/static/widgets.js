// Shared widgets: notices, the busy overlay, confirmation dialogs, menus,
// tone labels and the theme switch.
import { h, icon, isolated, mount } from './dom.js';

export const THEMES = ['system', 'light', 'dark'];
export const THEME_KEY = 'kestrelmark.theme';
const TOAST_MS = 12000;

// Lookups keyed by server-sent words have no inherited members, so a word
// such as "constructor" finds nothing.
export function table(entries) {
  return Object.assign(Object.create(null), entries);
}

const TONES = table({ ok: 'ok', warn: 'warn', crit: 'crit', muted: 'muted' });

export function toneClass(tone) {
  return typeof tone === 'string' ? TONES[tone] : undefined;
}

export function pill(text, tone) {
  const t = toneClass(tone);
  if (!t) return String(text ?? '');
  return h('span', { class: 'pill pill-' + t }, String(text ?? ''));
}

function topDialog() {
  const open = [...document.querySelectorAll('dialog[open]')].filter((d) => {
    try {
      return d.matches(':modal');
    } catch {
      return true;
    }
  });
  return open.length ? open[open.length - 1] : null;
}

// Toast: one notice at a time, inside the topmost modal dialog when there is
// one (a dialog makes the rest of the page inert).
let toastEl = null;
let toastTimer = 0;

// An action ({ label, run }) puts a button into the notice that dismisses it
// and runs the action. A lasting notice ({ lasting: true }) stays until it is
// dismissed or another one takes its place.
export function toast(message, action, options) {
  dismissToast();
  const el = h('div', { class: 'toast', role: 'status' },
    h('span', { class: 'toast-text' }, String(message ?? '')),
    action ? h('button', { type: 'button', class: 'btn toast-action', onclick: () => { dismissToast(); action.run(); } }, String(action.label)) : null,
    h('button', { type: 'button', class: 'icon-btn toast-close', 'aria-label': 'Dismiss', title: 'Dismiss', onclick: dismissToast }, icon('close', 16)));
  toastEl = el;
  (topDialog() || document.body).appendChild(el);
  if (!(options && options.lasting)) toastTimer = setTimeout(dismissToast, TOAST_MS);
}

export function dismissToast() {
  clearTimeout(toastTimer);
  if (toastEl) toastEl.remove();
  toastEl = null;
}

// relocateToast moves a showing notice to whatever is now on top.
export function relocateToast() {
  if (!toastEl) return;
  const host = topDialog() || document.body;
  if (toastEl.parentNode !== host) host.appendChild(toastEl);
}

// busy shows a spinner over everything while fn runs and makes what is
// behind it inert, so that no second action can start. fn is handed a
// function that shows how far the work has come under the message: a line
// of text and, with a fraction from 0 to 1, a bar.
export async function busy(message, fn, onCancel) {
  const dlg = topDialog();
  const host = dlg || document.body;
  const behind = dlg ? [...dlg.children] : [document.getElementById('app')].filter(Boolean);
  const was = behind.map((el) => el.inert);
  behind.forEach((el) => { el.inert = true; });
  let cancelBtn = null;
  if (onCancel) {
    let done = false;
    cancelBtn = h('button', {
      type: 'button', class: 'btn',
      onclick: () => {
        if (done) return;
        done = true;
        cancelBtn.disabled = true;
        cancelBtn.textContent = 'Cancelling…';
        onCancel();
      },
    }, 'Cancel');
  }
  const line = h('p', { class: 'busy-line', role: 'status', hidden: true });
  const bar = h('progress', { class: 'busy-bar', 'aria-hidden': 'true', hidden: true });
  const overlay = h('div', { class: 'busy', role: 'alertdialog', 'aria-live': 'assertive', 'aria-busy': 'true', 'aria-label': String(message) },
    h('div', { class: 'busy-card' },
      h('div', { class: 'spinner', 'aria-hidden': 'true' }),
      h('p', { class: 'busy-text' }, String(message)),
      bar,
      line,
      cancelBtn));
  host.appendChild(overlay);
  if (cancelBtn) cancelBtn.focus();
  const status = (text, fraction) => {
    line.textContent = text ? isolated(text) : '';
    line.hidden = !text;
    const show = typeof fraction === 'number' && Number.isFinite(fraction);
    bar.hidden = !show;
    if (show) {
      bar.max = 1;
      bar.value = Math.min(1, Math.max(0, fraction));
    }
  };
  try {
    return await fn(status);
  } finally {
    overlay.remove();
    behind.forEach((el, i) => { el.inert = was[i]; });
  }
}

// modal opens an in-page dialog; build(close) fills it and returns the
// element to focus. The promise resolves with the value given to close.
export function modal(className, build) {
  return new Promise((resolve) => {
    const dlg = h('dialog', { class: 'dialog ' + (className || '') });
    let settled = false;
    const close = (value) => {
      if (settled) return;
      settled = true;
      dlg.close();
      dlg.remove();
      relocateToast();
      resolve(value);
    };
    dlg.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        // Handled here: it must not also close the detail panel underneath.
        e.preventDefault();
        e.stopPropagation();
        close(false);
      }
    });
    dlg.addEventListener('cancel', (e) => {
      e.preventDefault();
      close(false);
    });
    const focus = build(close, dlg);
    document.body.appendChild(dlg);
    dlg.showModal();
    relocateToast();
    if (focus) focus.focus();
  });
}

export function confirmDialog({ title, message, confirmLabel }) {
  return modal('confirm', (close, dlg) => {
    const cancel = h('button', { type: 'button', class: 'btn', onclick: () => close(false) }, 'Cancel');
    const ok = h('button', { type: 'button', class: 'btn primary', onclick: () => close(true) }, String(confirmLabel || 'OK'));
    dlg.setAttribute('aria-labelledby', 'confirm-title');
    mount(dlg,
      h('h2', { id: 'confirm-title', class: 'dialog-title' }, String(title || '')),
      h('p', { class: 'dialog-text' }, String(message || '')),
      h('div', { class: 'dialog-actions' }, cancel, ok));
    return cancel;
  });
}

// The check-and-trust prompt for a certificate a connect or a rescan refused
// (the "certificate" of the answer): its fingerprints, subject, issuer and
// expiry. Resolves true when the user trusts it. A certificate the team
// service's administrator lists cannot be replaced from the page.
export function certificateFields(c) {
  const text = (v) => (typeof v === 'string' ? v : '');
  const changed = c.changed === true;
  return h('dl', { class: 'fields' },
    changed && text(c.trusted) ? [h('dt', null, 'Trusted before (SHA-256)'), h('dd', { class: 'mono cert-trusted' }, text(c.trusted))] : null,
    h('dt', null, changed ? 'New certificate (SHA-256)' : 'SHA-256 fingerprint'), h('dd', { class: 'mono cert-new' }, text(c.fingerprint)),
    h('dt', null, 'Subject'), h('dd', null, text(c.subject)),
    h('dt', null, 'Issuer'), h('dd', null, text(c.issuer)),
    h('dt', null, 'Expires'), h('dd', null, c.expired === true ? pill(text(c.notAfter) + ' (expired)', 'warn') : text(c.notAfter)));
}

export function certificateTitle(c, server) {
  return c.changed === true ? 'The certificate of ' + isolated(server) + ' has changed' : 'Check this certificate';
}

export function certificateDialog({ server, certificate, message, network }) {
  const c = certificate || {};
  const changed = c.changed === true;
  const listed = c.listed === true;
  return modal('trust-dialog', (close, dlg) => {
    const cancel = h('button', { type: 'button', class: 'btn', onclick: () => close(false) }, listed ? 'Close' : 'Cancel');
    const go = listed ? null : h('button', { type: 'button', class: changed ? 'btn' : 'btn primary', onclick: () => close(true) },
      changed ? 'Replace trusted certificate' : 'Trust and connect');
    dlg.setAttribute('aria-labelledby', 'trust-title');
    mount(dlg,
      h('h2', { id: 'trust-title', class: 'dialog-title trust-title' }, certificateTitle(c, server)),
      h('p', { class: 'dialog-text' }, String(message || '')),
      certificateFields(c),
      h('p', { class: 'muted' }, listed
        ? 'The administrator of this service decides which certificate it trusts for ' + isolated(server) + '.'
        : 'Compare the fingerprint with the one your vCenter shows. Trusting pins this exact certificate for ' + isolated(server) +
          (network ? ', for this connection only (the administrator trusts it for everyone with kestrelmark-plus trust add).' : '. Kestrelmark remembers it, and any other certificate is refused.')),
      h('div', { class: 'dialog-actions' }, cancel, go));
    return changed || listed ? cancel : go;
  });
}

// Lasting notices: they stay, stacked above the corner, until the user
// dismisses them or their owner takes them back; one per id.
const lasting = new Map();

export function lastingNotice(id, message, actions = []) {
  dismissNotice(id);
  let box = document.getElementById('lasting-notices');
  if (!box) {
    box = h('div', { id: 'lasting-notices', class: 'lasting-notices' });
    document.body.appendChild(box);
  }
  const el = h('div', { class: 'lasting-notice', role: 'alert', 'data-notice': id },
    h('div', { class: 'lasting-text' }, ...[].concat(message).map((line) => h('p', null, String(line)))),
    h('div', { class: 'lasting-actions' },
      actions.map((a) => h('button', { type: 'button', class: 'btn small', onclick: () => a.run() }, String(a.label))),
      h('button', { type: 'button', class: 'icon-btn', 'aria-label': 'Dismiss', title: 'Dismiss', onclick: () => { dismissNotice(id); if (typeof actions.onDismiss === 'function') actions.onDismiss(); } }, icon('close', 16))));
  lasting.set(id, el);
  box.appendChild(el);
}

export function dismissNotice(id) {
  const el = lasting.get(id);
  if (el) el.remove();
  lasting.delete(id);
}

// Menus: items are built each time the menu opens. Only one menu is open.
let openMenu = null;

export function closeMenus(focusButton) {
  if (!openMenu) return;
  const m = openMenu;
  openMenu = null;
  m.menu.remove();
  m.button.setAttribute('aria-expanded', 'false');
  if (focusButton) m.button.focus();
}

globalThis.document?.addEventListener('click', (e) => {
  if (!openMenu) return;
  if (openMenu.menu.contains(e.target) || openMenu.button.contains(e.target)) return;
  closeMenus(false);
});

// popover: a button that shows a small panel below it, filled by fill(panel)
// each time it opens. A click elsewhere or Escape closes it (Escape also
// returns the focus to the button and goes no further).
const openPops = new Set();

export function popover(props, content, fill) {
  closePopsOnClick();
  const panel = h('div', { class: 'pop', hidden: true });
  const button = h('button', Object.assign({ type: 'button', 'aria-expanded': 'false' }, props), content);
  const wrap = h('span', { class: 'pop-wrap' }, button, panel);
  const set = (show) => {
    if (show) fill(panel);
    panel.hidden = !show;
    button.setAttribute('aria-expanded', show ? 'true' : 'false');
    if (show) openPops.add(set);
    else openPops.delete(set);
  };
  set.wrap = wrap;
  button.addEventListener('click', () => set(panel.hidden));
  wrap.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !panel.hidden) {
      e.preventDefault();
      e.stopPropagation();
      set(false);
      button.focus();
    }
  });
  return wrap;
}

let popClicks = false;

function closePopsOnClick() {
  if (popClicks) return;
  popClicks = true;
  document.addEventListener('click', (e) => {
    for (const set of [...openPops]) if (!set.wrap.isConnected || !set.wrap.contains(e.target)) set(false);
  });
}

export function plusTag() {
  return h('span', { class: 'plus-tag' }, 'Plus');
}

// menuButton(props, content, items): a button that opens a menu. items()
// returns entries: {label, sub, icon, run, plus}, {header}, {separator}.
export function menuButton(props, content, items) {
  const button = h('button', Object.assign({ type: 'button', 'aria-haspopup': 'menu', 'aria-expanded': 'false' }, props), content);
  const wrap = h('span', { class: 'menu-wrap' }, button);
  const open = () => {
    closeMenus(false);
    const entries = (items() || []).filter(Boolean);
    const buttons = [];
    const menu = h('div', { class: 'menu', role: 'menu' });
    for (const e of entries) {
      if (e.separator) {
        menu.appendChild(h('div', { class: 'menu-sep', role: 'separator' }));
      } else if (e.header) {
        menu.appendChild(h('div', { class: 'menu-header', role: 'presentation' }, e.header));
      } else if (e.label) {
        const b = h('button', {
          type: 'button', class: 'menu-item', role: 'menuitem', tabindex: '-1',
          onclick: () => {
            closeMenus(true);
            if (typeof e.run === 'function') e.run();
          },
        },
        e.icon ? icon(e.icon, 18) : h('span', { class: 'menu-icon-space' }),
        h('span', { class: 'menu-label' },
          h('span', { class: 'menu-main' }, e.label, e.plus ? plusTag() : null),
          e.sub ? h('span', { class: 'menu-sub' }, e.sub) : null));
        buttons.push(b);
        menu.appendChild(b);
      }
    }
    menu.addEventListener('keydown', (ev) => {
      const i = buttons.indexOf(document.activeElement);
      let next = -1;
      if (ev.key === 'ArrowDown') next = (i + 1) % buttons.length;
      else if (ev.key === 'ArrowUp') next = (i - 1 + buttons.length) % buttons.length;
      else if (ev.key === 'Home') next = 0;
      else if (ev.key === 'End') next = buttons.length - 1;
      else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        closeMenus(true);
        return;
      } else if (ev.key === 'Tab') {
        closeMenus(false);
        return;
      } else return;
      ev.preventDefault();
      if (buttons.length) buttons[next].focus();
    });
    wrap.appendChild(menu);
    openMenu = { button, menu };
    button.setAttribute('aria-expanded', 'true');
    if (buttons.length) buttons[0].focus();
  };
  button.addEventListener('click', () => {
    if (openMenu && openMenu.button === button) closeMenus(true);
    else open();
  });
  button.addEventListener('keydown', (ev) => {
    if (ev.key === 'ArrowDown' && !(openMenu && openMenu.button === button)) {
      ev.preventDefault();
      open();
    }
  });
  return wrap;
}

// Theme: "system" follows the operating system; light and dark force it.
export function normTheme(t) {
  return THEMES.includes(t) ? t : 'system';
}

export function applyTheme(t) {
  const theme = normTheme(t);
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
  return theme;
}

export function pageTheme() {
  return normTheme(document.documentElement.getAttribute('data-theme'));
}

export function storedTheme() {
  try {
    return normTheme(globalThis.localStorage?.getItem(THEME_KEY));
  } catch {
    return 'system';
  }
}

export function storeTheme(t) {
  try {
    globalThis.localStorage?.setItem(THEME_KEY, t);
  } catch {
    // Storage refused: the choice still applies to the page.
  }
}

const cap = (w) => w.charAt(0).toUpperCase() + w.slice(1);

// themeSwitch(current, choose): three pressed-state buttons.
export function themeSwitch(current, choose) {
  const group = h('div', { class: 'theme-switch', role: 'group', 'aria-label': 'Theme' });
  const draw = (cur) => {
    mount(group, THEMES.map((t) => h('button', {
      type: 'button', class: 'seg', 'aria-pressed': t === cur ? 'true' : 'false',
      onclick: () => {
        choose(t);
        draw(t);
        const b = group.querySelector('[aria-pressed="true"]');
        if (b) b.focus();
      },
    }, cap(t))));
  };
  draw(current);
  return group;
}
