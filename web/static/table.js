// Pure table logic: the lead column, search texts, sorting, filtering, the
// view cache and the foot line. No DOM here, so it runs under Node's tests.
import { columnsFor, compileFilter, keyOf } from './filter.js';

export const CACHE_VIEWS = 12;
export const CACHE_CELLS = 1500000;

const SEP = '\u0001';

function isCell(c) {
  return c !== null && typeof c === 'object' && !Array.isArray(c) && typeof c.t === 'string';
}

// expandLead puts the lead column in front of every row and drops `lead`.
export function expandLead(view) {
  const lead = view.lead;
  if (!lead || typeof lead !== 'object') {
    delete view.lead;
    return view;
  }
  const starts = Array.isArray(lead.starts) ? lead.starts : [];
  const values = Array.isArray(lead.values) ? lead.values : [];
  view.columns = [typeof lead.column === 'string' ? lead.column : '', ...(view.columns || [])];
  view.leadColumns = 1;
  const rows = view.rows || [];
  let k = -1;
  for (let i = 0; i < rows.length; i++) {
    while (k + 1 < starts.length && starts[k + 1] <= i) k++;
    const v = k >= 0 ? values[k] : undefined;
    const cell = isCell(v) ? v : { t: '' };
    const cells = rows[i].cells || [];
    rows[i].cells = [cell, ...cells];
  }
  delete view.lead;
  return view;
}

// addSearch computes one lower-cased search text per row, once per view: the
// cell texts and then the texts the server sends for searching only (such
// as the VMs' addresses and DNS names).
export function addSearch(view) {
  const rows = view.rows || [];
  const search = new Array(rows.length);
  const hidden = Array.isArray(view.hidden) && view.hidden.length === rows.length ? view.hidden : null;
  for (let i = 0; i < rows.length; i++) {
    const cells = rows[i].cells || [];
    let text = '';
    for (let j = 0; j < cells.length; j++) {
      if (j) text += SEP;
      text += cells[j] && typeof cells[j].t === 'string' ? cells[j].t : '';
    }
    if (hidden && typeof hidden[i] === 'string' && hidden[i]) text += SEP + hidden[i];
    search[i] = text.toLowerCase();
  }
  view.search = search;
  return view;
}

// prepareView makes a server view ready for the table. With lazySearch the
// search texts wait until the first filter (or an idle moment) asks for
// them, so a large view draws sooner; they are still computed once.
export function prepareView(view, lazySearch) {
  if (!Array.isArray(view.rows)) view.rows = [];
  if (!Array.isArray(view.columns)) view.columns = [];
  expandLead(view);
  if (!lazySearch) addSearch(view);
  return view;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

// A fast comparison for plain ASCII names (letters, digits and the usual
// punctuation), equal to the collator's order in English: punctuation in its
// collation order, then digit runs by value, then letters without case. It
// is used only where a self-check against the collator passes; any other
// text goes through the collator itself.
const SYMBOLS = ' _-,;:!?.\'"()[]{}@*/\\&#%`^+<=>|~$';
const WEIGHT = new Int32Array(128).fill(-1);
for (let k = 0; k < SYMBOLS.length; k++) WEIGHT[SYMBOLS.charCodeAt(k)] = k + 1;
for (let k = 48; k <= 57; k++) WEIGHT[k] = 64;
for (let k = 97; k <= 122; k++) WEIGHT[k] = WEIGHT[k - 32] = 100 + k;

function num(cell) {
  return cell && typeof cell.n === 'number' && !Number.isNaN(cell.n) ? cell.n : null;
}

function plain(t) {
  let run = 0;
  for (let i = 0; i < t.length; i++) {
    const k = t.charCodeAt(i);
    if (k >= 128 || WEIGHT[k] < 0) return false;
    run = k >= 48 && k <= 57 ? run + 1 : 0;
    if (run > 127) return false;
  }
  return true;
}

export function fastCompare(a, b) {
  const n = a.length;
  const m = b.length;
  let i = 0;
  let j = 0;
  while (i < n && j < m) {
    const x = a.charCodeAt(i);
    const y = b.charCodeAt(j);
    const dx = x >= 48 && x <= 57;
    const dy = y >= 48 && y <= 57;
    if (dx && dy) {
      let i0 = i;
      while (i0 < n && a.charCodeAt(i0) === 48) i0++;
      let j0 = j;
      while (j0 < m && b.charCodeAt(j0) === 48) j0++;
      let i1 = i0;
      while (i1 < n && a.charCodeAt(i1) >= 48 && a.charCodeAt(i1) <= 57) i1++;
      let j1 = j0;
      while (j1 < m && b.charCodeAt(j1) >= 48 && b.charCodeAt(j1) <= 57) j1++;
      if (i1 - i0 !== j1 - j0) return i1 - i0 < j1 - j0 ? -1 : 1;
      for (let p = 0; p < i1 - i0; p++) {
        const u = a.charCodeAt(i0 + p);
        const v = b.charCodeAt(j0 + p);
        if (u !== v) return u < v ? -1 : 1;
      }
      i = i1;
      j = j1;
      continue;
    }
    const wx = WEIGHT[x];
    const wy = WEIGHT[y];
    if (wx !== wy) return wx < wy ? -1 : 1;
    i++;
    j++;
  }
  if (i < n) return 1;
  if (j < m) return -1;
  return 0;
}

function selfCheck() {
  const samples = ['', ' ', 'a', 'A', 'b', 'z', 'Z', '0', '00', '01', '1', '2', '9', '10', '010', 'a1', 'a01', 'a2', 'a10',
    'a-1', 'a_1', 'a 1', 'a.1', 'a-b', 'ab', 'a b', 'aa', 'vm-2', 'vm-10', 'VM-010', 'db(1)', 'db[1]', 'x/y', 'x\\y',
    'x@y', 'x+y', 'x~y', 'x$y', 'x#y', 'x%y', 'x&y', 'x*y', "x'y", 'x"y', 'x,y', 'x;y', 'x:y', 'x!y', 'x?y', 'x`y',
    'x^y', 'x<y', 'x=y', 'x>y', 'x|y', 'x{y}', 'ch', 'cz', 'h', 'i', 'y', 'aa1', 'å'.slice(0, 0) + 'o', 'th', 'll', 'l'];
  for (const a of samples) {
    for (const b of samples) {
      if (Math.sign(fastCompare(a, b)) !== Math.sign(collator.compare(a, b))) return false;
    }
  }
  return true;
}

export const FAST = /^en(-|$)/.test(collator.resolvedOptions().locale) && selfCheck();

// sortOrder gives the row numbers sorted on one column: rows with a number
// first (in both directions), numbers by value, texts by locale collation with
// numeric digit runs; equal rows keep the server's order. The text ranks of a
// column are kept in ranksCache, so the other direction costs little.
export function sortOrder(rows, col, dir, ranksCache) {
  const n = rows.length;
  const numbers = [];
  const values = new Float64Array(n);
  const isNum = new Uint8Array(n);
  let textCount = 0;
  for (let i = 0; i < n; i++) {
    const cell = rows[i].cells ? rows[i].cells[col] : undefined;
    const v = num(cell);
    if (v !== null) {
      values[i] = v;
      isNum[i] = 1;
      numbers.push(i);
    } else {
      textCount++;
    }
  }
  numbers.sort((a, b) => (values[a] < values[b] ? -1 : values[a] > values[b] ? 1 : 0) * dir);
  let cached = ranksCache && ranksCache.get(col);
  if (!cached) {
    cached = textRanks(rows, col, isNum);
    if (ranksCache) ranksCache.set(col, cached);
  }
  // A counting sort by rank: linear, and stable in both directions.
  const { ranks, count, isText } = cached;
  const start = new Int32Array(count + 1);
  for (let i = 0; i < n; i++) if (isText[i]) start[ranks[i] + 1]++;
  if (dir === 1) {
    for (let r = 0; r < count; r++) start[r + 1] += start[r];
  } else {
    // Highest rank first: bucket r starts after all higher buckets.
    let acc = 0;
    const sizes = start.slice(1);
    for (let r = count - 1; r >= 0; r--) {
      start[r] = acc;
      acc += sizes[r];
    }
  }
  const texts = new Array(textCount);
  for (let i = 0; i < n; i++) {
    if (isText[i]) texts[start[ranks[i]]++] = i;
  }
  return numbers.concat(texts);
}

// sortKey turns a plain ASCII text into a key whose code-unit order is the
// collation order: punctuation and letters become their weights, and each
// digit run a marker, its length without leading zeros, and its digits.
export function sortKey(t) {
  let key = '';
  const n = t.length;
  for (let i = 0; i < n;) {
    const k = t.charCodeAt(i);
    if (k >= 48 && k <= 57) {
      let i0 = i;
      while (i0 < n && t.charCodeAt(i0) === 48) i0++;
      let i1 = i0;
      while (i1 < n && t.charCodeAt(i1) >= 48 && t.charCodeAt(i1) <= 57) i1++;
      // Runs of over 127 significant digits do not occur in names; such a
      // text is left to the collator (see plain).
      key += 'P' + String.fromCharCode(0x80 + (i1 - i0)) + t.slice(i0, i1);
      i = i1;
    } else {
      key += String.fromCharCode(0x20 + WEIGHT[k] - (WEIGHT[k] >= 100 ? 100 - 0x40 : 0));
      i++;
    }
  }
  return key;
}

// textRanks collates each distinct text of a column once and gives every
// text row the rank of its text (equal texts, equal ranks).
function textRanks(rows, col, isNum) {
  const n = rows.length;
  const isText = new Uint8Array(n);
  const rowU = new Int32Array(n);
  const index = new Map();
  const unique = [];
  for (let i = 0; i < n; i++) {
    if (isNum[i]) continue;
    const cell = rows[i].cells ? rows[i].cells[col] : undefined;
    const t = cell && typeof cell.t === 'string' ? cell.t : '';
    let u = index.get(t);
    if (u === undefined) {
      u = unique.length;
      index.set(t, u);
      unique.push(t);
    }
    isText[i] = 1;
    rowU[i] = u;
  }
  const m = unique.length;
  const order = new Array(m);
  for (let j = 0; j < m; j++) order[j] = j;
  const rankU = new Int32Array(m);
  let r = 0;
  if (FAST && unique.every(plain)) {
    // Every text is plain: sort by keys, far faster than collating.
    const keys = unique.map(sortKey);
    order.sort((a, b) => (keys[a] < keys[b] ? -1 : keys[a] > keys[b] ? 1 : 0));
    for (let j = 0; j < m; j++) {
      if (j > 0 && keys[order[j - 1]] !== keys[order[j]]) r++;
      rankU[order[j]] = r;
    }
  } else {
    // Code-unit order of the lower-case form first: it is close to the
    // collation order, so the collating sort meets long runs and needs far
    // fewer comparisons.
    const lower = unique.map((t) => t.toLowerCase());
    order.sort((a, b) => (lower[a] < lower[b] ? -1 : lower[a] > lower[b] ? 1 : 0));
    order.sort((a, b) => collator.compare(unique[a], unique[b]));
    for (let j = 0; j < m; j++) {
      if (j > 0 && collator.compare(unique[order[j - 1]], unique[order[j]]) !== 0) r++;
      rankU[order[j]] = r;
    }
  }
  const ranks = new Int32Array(n);
  for (let i = 0; i < n; i++) if (isText[i]) ranks[i] = rankU[rowU[i]];
  return { ranks, count: m ? r + 1 : 0, isText };
}

// sortKeys: a sort as a list of { col, dir }, the first key deciding first.
export function sortKeys(sort) {
  if (!sort) return [];
  const list = Array.isArray(sort) ? sort : [sort];
  return list.filter((k) => k && typeof k.col === 'number' && (k.dir === 1 || k.dir === -1));
}

// columnRanks: for one column, per row whether it has a number and its dense
// rank among the numbers or among the texts (collated), kept per column.
function columnRanks(rows, col, cache) {
  const hit = cache.get('r' + col);
  if (hit) return hit;
  const n = rows.length;
  const isNum = new Uint8Array(n);
  const values = new Float64Array(n);
  const numbers = [];
  for (let i = 0; i < n; i++) {
    const v = num(rows[i].cells ? rows[i].cells[col] : undefined);
    if (v !== null) {
      isNum[i] = 1;
      values[i] = v;
      numbers.push(i);
    }
  }
  numbers.sort((a, b) => values[a] - values[b]);
  const rank = new Int32Array(n);
  let r = -1;
  for (let k = 0; k < numbers.length; k++) {
    if (k === 0 || values[numbers[k]] !== values[numbers[k - 1]]) r++;
    rank[numbers[k]] = r;
  }
  let texts = cache.get(col);
  if (!texts) {
    texts = textRanks(rows, col, isNum);
    cache.set(col, texts);
  }
  for (let i = 0; i < n; i++) if (!isNum[i]) rank[i] = texts.ranks[i];
  const out = { isNum, rank };
  cache.set('r' + col, out);
  return out;
}

// multiOrder sorts on several columns: each key as sortOrder does on its own
// (numbers first in both directions), later keys breaking ties of earlier
// ones, and the server's order last.
export function multiOrder(rows, keys, cache) {
  const ranks = cache || new Map();
  if (keys.length === 1) return sortOrder(rows, keys[0].col, keys[0].dir, ranks);
  const cols = keys.map((k) => columnRanks(rows, k.col, ranks));
  const order = new Array(rows.length);
  for (let i = 0; i < rows.length; i++) order[i] = i;
  order.sort((a, b) => {
    for (let k = 0; k < cols.length; k++) {
      const { isNum, rank } = cols[k];
      if (isNum[a] !== isNum[b]) return isNum[a] ? -1 : 1;
      if (rank[a] !== rank[b]) return (rank[a] - rank[b]) * keys[k].dir;
    }
    return a - b;
  });
  return order;
}

// visibleRows: the row numbers in sort order, then filtered. The sorted order
// of the last sort is kept on the view, so typing in the filter does not sort
// again. keep, when given, is a further test of a row number (the column
// filters that an edition offers on its views).
export function visibleRows(view, sort, query, keep) {
  const rows = view.rows || [];
  const keys = sortKeys(sort);
  let order;
  if (keys.length) {
    const key = keys.map((k) => k.col + ':' + k.dir).join(',');
    if (view._sortKey !== key) {
      if (!view._ranks) view._ranks = new Map();
      view._sortKey = key;
      view._sorted = multiOrder(rows, keys, view._ranks);
    }
    order = view._sorted;
  } else {
    order = null;
  }
  const q = (query || '').trim();
  if (q && !view.search) addSearch(view);
  const filter = q ? compileFilter(q, view) : null;
  if (!filter && !keep) {
    if (order) return order;
    const all = new Array(rows.length);
    for (let i = 0; i < rows.length; i++) all[i] = i;
    return all;
  }
  const test = filter && keep ? (i) => filter(i) && keep(i) : filter || keep;
  const out = [];
  if (order) {
    for (const i of order) if (test(i)) out.push(i);
  } else {
    for (let i = 0; i < rows.length; i++) if (test(i)) out.push(i);
  }
  return out;
}

// Column filters: each pick keeps the rows whose cell in that column reads
// exactly its value. The choices of a column are its distinct cell texts in
// the order they first appear.
export function columnChoices(view, col) {
  const seen = new Set();
  for (const r of view.rows || []) {
    const c = (r.cells || [])[col];
    seen.add(c && typeof c.t === 'string' ? c.t : '');
  }
  return [...seen];
}

export function pickFilter(view, picks) {
  const active = (picks || []).filter((p) => p && typeof p.col === 'number' && typeof p.value === 'string');
  if (!active.length) return null;
  const rows = view.rows || [];
  return (i) => active.every((p) => {
    const c = (rows[i].cells || [])[p.col];
    return (c && typeof c.t === 'string' ? c.t : '') === p.value;
  });
}

// nextSort cycles a header: ascending, descending, unsorted; another column
// starts at ascending.
export function nextSort(sort, col) {
  if (!sort || sort.col !== col) return { col, dir: 1 };
  if (sort.dir === 1) return { col, dir: -1 };
  return null;
}

// nextSortKeys: a click sorts on that column alone (cycling as nextSort
// does); a Shift+click adds the column as the next key, or cycles it in
// place and drops it after descending.
export function nextSortKeys(keys, col, add) {
  const list = sortKeys(keys);
  if (!add) {
    const one = nextSort(list.length === 1 ? list[0] : null, col);
    return one ? [one] : [];
  }
  const at = list.findIndex((k) => k.col === col);
  if (at < 0) return [...list, { col, dir: 1 }];
  if (list[at].dir === 1) return list.map((k, i) => (i === at ? { col, dir: -1 } : k));
  return list.filter((_, i) => i !== at);
}

// Sorts and filters travel in the address: "#/view/<id>?q=<query>&sort=<keys>",
// the keys as column names joined by ",", each "-" first when descending.
export function sortText(keys, columns) {
  return sortKeys(keys).filter((k) => k.col < columns.length)
    .map((k) => (k.dir < 0 ? '-' : '') + encodeURIComponent(columns[k.col])).join(',');
}

// sortParam: the address form of a sort given by column names ("-Age,VM"),
// as attention entries and findings give it.
export function sortParam(names) {
  return String(names || '').split(',').filter(Boolean)
    .map((p) => (p.startsWith('-') ? '-' + encodeURIComponent(p.slice(1)) : encodeURIComponent(p))).join(',');
}

// parseSort reads the keys back against the view's columns (names matched as
// the filter matches them); unknown names are dropped.
export function parseSort(text, columns) {
  const out = [];
  for (const part of String(text || '').split(',')) {
    if (!part) continue;
    const desc = part.startsWith('-');
    let name;
    try {
      name = decodeURIComponent(desc ? part.slice(1) : part);
    } catch {
      continue;
    }
    const exact = columns.findIndex((c) => keyOf(c) === keyOf(name));
    const col = exact >= 0 ? exact : columnsFor(name, columns)[0];
    if (col === undefined || out.some((k) => k.col === col)) continue;
    out.push({ col, dir: desc ? -1 : 1 });
  }
  return out;
}

// groupDigits groups the digits of a text's leading whole number in the
// reader's locale ("200000" → "200,000", "1536 MHz" → "1,536 MHz"); other
// texts, and numbers under 1,000, stay as written.
const NUMBER_TEXT = /^(-?)(\d{4,})(\.\d+)?(\s.*)?$/;

const formats = new Map();

export function groupDigits(text, locale) {
  const m = NUMBER_TEXT.exec(text);
  if (!m) return text;
  let f = formats.get(locale);
  if (!f) {
    f = { whole: new Intl.NumberFormat(locale, { useGrouping: true, maximumFractionDigits: 0 }), mark: (1.5).toLocaleString(locale).replace(/\d/g, '') };
    formats.set(locale, f);
  }
  const { whole: fmt, mark } = f;
  const whole = fmt.format(BigInt(m[2]));
  return m[1] + whole + (m[3] ? mark + m[3].slice(1) : '') + (m[4] || '');
}

// footText: the rows of the whole view, "1251 rows", or with a filter
// "362 of 1251 rows match".
export function footText(matching, total) {
  if (matching < total) return matching + ' of ' + total + (total === 1 ? ' row ' : ' rows ') + (matching === 1 ? 'matches' : 'match');
  return total + (total === 1 ? ' row' : ' rows');
}

function cellsOf(view) {
  const rows = view && Array.isArray(view.rows) ? view.rows.length : 0;
  const cols = view && Array.isArray(view.columns) ? view.columns.length : 0;
  return rows * Math.max(cols, 1);
}

// ViewCache keeps full views from least to most recently shown, within a
// bound on views and on cells; the view being shown is never dropped.
export class ViewCache {
  constructor(maxViews = CACHE_VIEWS, maxCells = CACHE_CELLS) {
    this.maxViews = maxViews;
    this.maxCells = maxCells;
    this.map = new Map();
    this.generation = 0;
  }

  get(id) {
    return this.map.get(id);
  }

  has(id) {
    return this.map.has(id);
  }

  ids() {
    return [...this.map.keys()];
  }

  // show marks a view as the most recently shown (adding it when given) and
  // trims the cache from the least recently shown end.
  show(id, view) {
    const v = view || this.map.get(id);
    if (!v) return;
    this.map.delete(id);
    this.map.set(id, v);
    this.trim(id);
  }

  trim(keep) {
    let cells = 0;
    for (const v of this.map.values()) cells += cellsOf(v);
    for (const [id, v] of this.map) {
      if (this.map.size <= this.maxViews && cells <= this.maxCells) break;
      if (id === keep) break;
      this.map.delete(id);
      cells -= cellsOf(v);
    }
  }

  clear() {
    this.map.clear();
    this.generation++;
  }
}

// Routes: the fragment selects the page. A view's route may carry its filter
// and sort: "#/view/vms?q=prod&sort=-Memory".
export function parseRoute(hash) {
  if (hash === '#/logs') return { name: 'logs' };
  if (hash === '#/support') return { name: 'support' };
  const m = /^#\/view\/([a-z0-9-]+)(?:\?(.*))?$/.exec(hash || '');
  if (m) {
    const route = { name: 'view', id: m[1] };
    for (const pair of (m[2] || '').split('&')) {
      const eq = pair.indexOf('=');
      const k = eq < 0 ? pair : pair.slice(0, eq);
      const v = eq < 0 ? '' : pair.slice(eq + 1);
      if (k === 'q') {
        try {
          route.q = decodeURIComponent(v.replace(/\+/g, ' '));
        } catch {
          // A broken escape: no filter.
        }
      } else if (k === 'sort') {
        route.sort = v;
      }
    }
    return route;
  }
  return { name: 'overview' };
}

// viewHash: the address of a view with its filter and sort text.
export function viewHash(id, q, sort) {
  const params = [];
  if (q) params.push('q=' + encodeURIComponent(q));
  if (sort) params.push('sort=' + sort);
  return '#/view/' + id + (params.length ? '?' + params.join('&') : '');
}

// navGroups orders the sidebar groups: editions' groups, the built-in ones,
// then any other group a view names, each once.
export const GROUPS = ['Compute', 'Storage', 'Network', 'Health & hygiene', 'Compliance'];

export function groupOrder(editionGroups, views) {
  const out = [];
  const seen = new Set();
  const add = (g) => {
    if (typeof g === 'string' && !seen.has(g)) {
      seen.add(g);
      out.push(g);
    }
  };
  for (const g of editionGroups || []) add(g);
  for (const g of GROUPS) add(g);
  for (const v of views || []) add(v.group);
  return out;
}

export function navMatches(label, tab, query) {
  const q = (query || '').trim().toLowerCase();
  if (!q) return true;
  return (String(label) + ' ' + String(tab)).toLowerCase().includes(q);
}
