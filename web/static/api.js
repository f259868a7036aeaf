// The per-run API token and every call to the server. The token travels only
// in the Authorization header, never in a URL, and is kept in this tab's
// session storage so that a reload keeps it but a new tab does not.

const TOKEN_KEY = 'kestrelmark.token';
const TOKEN_RE = /^[A-Za-z0-9_-]{32,128}$/;
const LINK_RE = /^#(boot|token)=([A-Za-z0-9_-]+)$/;
const FILE_NAME_RE = /(?:^|;)\s*filename="([A-Za-z0-9._-]+)"\s*(?:;|$)/;
const EXT_SCRIPT_RE = /^\/ext\/[\w./-]+\.js$/;
const BAD_LINK = 'This link is not valid.';

// AuthError: this tab is not, or no longer, signed in.
export class AuthError extends Error {
  constructor(message) {
    super(message);
    this.name = 'AuthError';
  }
}

let token = '';
let followedScan = '';

export function validToken(text) {
  return typeof text === 'string' && TOKEN_RE.test(text);
}

function storage() {
  try {
    return globalThis.sessionStorage || null;
  } catch {
    return null;
  }
}

function keepToken(t) {
  token = t;
  try {
    storage()?.setItem(TOKEN_KEY, t);
  } catch {
    // Storage refused: the token lives in memory only.
  }
}

export function forgetToken() {
  token = '';
  try {
    storage()?.removeItem(TOKEN_KEY);
  } catch {
    // Nothing stored that could be removed.
  }
}

export function hasToken() {
  return validToken(token);
}

// isLinkFragment tells whether a fragment is a private or launch link.
export function isLinkFragment(hash) {
  return LINK_RE.test(hash || '');
}

async function readJSON(res) {
  try {
    return await res.json();
  } catch {
    return null;
  }
}

function plainFetch(method, path, body) {
  const init = { method, credentials: 'omit', cache: 'no-store', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return fetch(path, init);
}

// initToken obtains the token from the address's fragment or session storage.
export async function initToken() {
  const loc = globalThis.location;
  const m = LINK_RE.exec(loc.hash || '');
  if (m) {
    // The secret must not stay in the address bar or the history.
    globalThis.history.replaceState(null, '', loc.pathname + loc.search);
    const [, kind, code] = m;
    if (!validToken(code)) throw new AuthError(BAD_LINK);
    if (kind === 'token') {
      keepToken(code);
      return;
    }
    const res = await plainFetch('POST', 'api/session', { boot: code });
    const data = await readJSON(res);
    if (!res.ok || !data || !validToken(data.token)) {
      forgetToken();
      const reason = data && typeof data.error === 'string' && data.error ? data.error : BAD_LINK;
      throw new AuthError(reason);
    }
    keepToken(data.token);
    return;
  }
  if (!validToken(token)) {
    let stored = null;
    try {
      stored = storage()?.getItem(TOKEN_KEY) ?? null;
    } catch {
      stored = null;
    }
    if (validToken(stored)) token = stored;
  }
  // No link and no stored token: not signed in, with no reason to show.
  if (!validToken(token)) throw new AuthError('');
}

function httpError(res, data) {
  const msg = data && typeof data.error === 'string' && data.error
    ? data.error
    : `${res.status} ${res.statusText}`.trim();
  const err = new Error(msg);
  err.status = res.status;
  if (data && data.certificate && typeof data.certificate === 'object') err.certificate = data.certificate;
  return err;
}

// request is the one routine behind every authorised call.
export async function request(method, path, body, raw) {
  const headers = {};
  if (validToken(token)) headers.Authorization = 'Bearer ' + token;
  const init = { method, headers, credentials: 'omit', cache: 'no-store' };
  if (body !== undefined && body !== null) {
    headers['Content-Type'] = 'application/json';
    const isBlob = typeof Blob !== 'undefined' && body instanceof Blob;
    init.body = typeof body === 'string' || isBlob ? body : JSON.stringify(body);
  }
  const res = await fetch(relative(path), init);
  if (res.status === 401) {
    forgetToken();
    throw new AuthError('signed out');
  }
  if (!res.ok) throw httpError(res, await readJSON(res));
  if (raw) return res;
  if (res.status === 204) return null;
  return readJSON(res);
}

// Paths are written from the root; requests go relative to the page so the
// client also works when served from a sub-folder.
function relative(path) {
  return path.startsWith('/') ? path.slice(1) : path;
}

export const call = (method, path, body) => request(method, path, body);

export async function authInfo() {
  const res = await fetch('api/auth', { method: 'GET', credentials: 'omit', cache: 'no-store' });
  const data = await readJSON(res);
  return {
    mode: data && data.mode === 'login' ? 'login' : 'link',
    edition: data && typeof data.edition === 'string' ? data.edition : '',
  };
}

export async function login(username, password) {
  const res = await plainFetch('POST', 'api/login', { username, password });
  const data = await readJSON(res);
  if (!res.ok || !data || !validToken(data.token)) {
    const err = new Error(data && typeof data.error === 'string' && data.error ? data.error : 'Sign-in failed.');
    err.status = res.status;
    throw err;
  }
  keepToken(data.token);
}

export async function logout() {
  try {
    await request('POST', '/api/logout', undefined, true);
  } finally {
    forgetToken();
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// follow polls a scan that the server answered with "scanning" until it ends,
// handing each answer's progress (how far the collection has come) to
// onProgress.
export async function follow(first, onProgress) {
  let answer = first;
  try {
    while (answer && answer.scanning === true) {
      if (onProgress && answer.progress && typeof answer.progress === 'object') onProgress(answer.progress);
      followedScan = typeof answer.id === 'string' || typeof answer.id === 'number' ? String(answer.id) : '';
      await sleep(1000);
      const q = followedScan ? '?id=' + encodeURIComponent(followedScan) : '';
      answer = await request('GET', '/api/scan' + q);
    }
    return answer;
  } finally {
    followedScan = '';
  }
}

async function startScan(path, body, onProgress) {
  followedScan = '';
  return follow(await request('POST', path, body), onProgress);
}

// UploadCancelled: the user stopped an upload.
export class UploadCancelled extends Error {
  constructor() {
    super('cancelled');
    this.name = 'UploadCancelled';
  }
}

// upload posts a file as the request body and reports its progress, which
// fetch cannot: onSent(bytes sent, size) while it goes, onSent(size, size)
// once all of it is sent, when the server is still reading it. Aborting the
// signal ends the request with UploadCancelled.
export function upload(path, file, { onSent, signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', relative(path));
    if (validToken(token)) xhr.setRequestHeader('Authorization', 'Bearer ' + token);
    xhr.setRequestHeader('Content-Type', 'application/json');
    xhr.withCredentials = false;
    const size = file.size;
    if (onSent) {
      xhr.upload.onprogress = (e) => onSent(e.loaded, e.lengthComputable ? e.total : size);
      xhr.upload.onload = () => onSent(size, size);
    }
    const abort = () => xhr.abort();
    if (signal) {
      if (signal.aborted) {
        reject(new UploadCancelled());
        return;
      }
      signal.addEventListener('abort', abort, { once: true });
    }
    const done = (fn) => {
      if (signal) signal.removeEventListener('abort', abort);
      fn();
    };
    xhr.onabort = () => done(() => reject(new UploadCancelled()));
    xhr.onerror = () => done(() => reject(new Error('The connection to Kestrelmark was lost.')));
    xhr.onload = () => done(() => {
      let data = null;
      try {
        data = JSON.parse(xhr.responseText);
      } catch {
        data = null;
      }
      if (xhr.status === 401) {
        forgetToken();
        reject(new AuthError('signed out'));
        return;
      }
      if (xhr.status < 200 || xhr.status > 299) {
        reject(httpError({ status: xhr.status, statusText: xhr.statusText }, data));
        return;
      }
      resolve(data);
    });
    xhr.send(file);
  });
}

export const api = {
  state: () => request('GET', '/api/state'),
  connect: (creds, onProgress) => startScan('/api/connect', creds, onProgress),
  // With the fingerprint of a new certificate of the live server that the
  // user just checked and trusted.
  refresh: (onProgress, fingerprint) => startScan('/api/refresh', fingerprint ? { fingerprint } : undefined, onProgress),
  cancelScan: () => request('POST', '/api/scan/cancel' + (followedScan ? '?id=' + encodeURIComponent(followedScan) : ''), undefined, true),
  demo: () => request('POST', '/api/demo'),
  // The file's name lets a refusal name it.
  importScan: (file, options) => upload('/api/import?file=' + encodeURIComponent(file.name || ''), file, options),
  disconnect: () => request('POST', '/api/disconnect'),
  setPrefs: (prefs) => request('POST', '/api/prefs', prefs),
  overview: () => request('GET', '/api/overview'),
  views: () => request('GET', '/api/views'),
  view: (id) => request('GET', '/api/views/' + encodeURIComponent(id)),
  // A window of a large view: rows [offset, offset + limit) of those that
  // match q, in the order of sort; rev names the revision windows continue.
  viewWindow: (id, { offset, limit, q, sort, rev }) => {
    const p = new URLSearchParams({ offset: String(offset), limit: String(limit) });
    if (q) p.set('q', q);
    if (sort) p.set('sort', sort);
    if (rev !== undefined) p.set('rev', String(rev));
    return request('GET', '/api/views/' + encodeURIComponent(id) + '?' + p.toString());
  },
  rowDetail: (id, i, rev) => request('GET', `/api/views/${encodeURIComponent(id)}/rows/${Number(i)}?rev=${Number(rev)}`),
  logs: (after) => request('GET', '/api/logs?after=' + Number(after || 0)),
  ping: () => request('POST', '/api/ping', undefined, true),
  quit: () => request('POST', '/api/quit', undefined, true),
};

// downloadName picks the saved file's name from a Content-Disposition value.
export function downloadName(disposition) {
  const m = FILE_NAME_RE.exec(disposition || '');
  return m ? m[1] : 'kestrelmark-export';
}

// download fetches an export and saves it; with a body (the rows shown of a
// view) it is posted.
export async function download(path, body) {
  const res = await request(body === undefined ? 'GET' : 'POST', path, body, true);
  const blob = await res.blob();
  const name = downloadName(res.headers.get('Content-Disposition'));
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.hidden = true;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// openInTab shows a file the server makes (a PDF to read) in a tab of its
// own. The tab opens at once, while the click still allows it, and gets the
// file when it has come: the token goes in a header, never in an address.
export async function openInTab(path) {
  const tab = window.open('', '_blank');
  if (tab) tab.opener = null;
  try {
    const res = await request('GET', path, undefined, true);
    const url = URL.createObjectURL(await res.blob());
    if (tab) tab.location.href = url;
    else window.open(url, '_blank', 'noopener');
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (err) {
    if (tab) tab.close();
    throw err;
  }
}

// editionScripts filters the state's script list to safe same-origin paths.
export function editionScripts(list) {
  if (!Array.isArray(list)) return [];
  return list.filter((p) => typeof p === 'string' && EXT_SCRIPT_RE.test(p) && !p.includes('..'));
}
