// Pure table logic: the lead column, search texts, sorting, filtering, the
// view cache and the foot line. No DOM here, so it runs under Node's tests.

export const ROW_PAGE = 500;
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

// addSearch computes one lower-cased search text per row, once per view.
export function addSearch(view) {
  const rows = view.rows || [];
  const search = new Array(rows.length);
  for (let i = 0; i < rows.length; i++) {
    const cells = rows[i].cells || [];
    let text = '';
    for (let j = 0; j < cells.length; j++) {
      if (j) text += SEP;
      text += cells[j] && typeof cells[j].t === 'string' ? cells[j].t : '';
    }
    search[i] = text.toLowerCase();
  }
  view.search = search;
  return view;
}

// prepareView makes a server view ready for the table.
export function prepareView(view) {
  if (!Array.isArray(view.rows)) view.rows = [];
  if (!Array.isArray(view.columns)) view.columns = [];
  expandLead(view);
  addSearch(view);
  return view;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

function num(cell) {
  return cell && typeof cell.n === 'number' && !Number.isNaN(cell.n) ? cell.n : null;
}

// sortOrder gives the row numbers sorted on one column: rows with a number
// first (in both directions), numbers by value, texts by locale collation with
// numeric digit runs; equal rows keep the server's order.
export function sortOrder(rows, col, dir) {
  const n = rows.length;
  const numbers = [];
  const texts = [];
  const values = new Float64Array(n);
  const textOf = new Array(n);
  for (let i = 0; i < n; i++) {
    const cell = rows[i].cells ? rows[i].cells[col] : undefined;
    const v = num(cell);
    if (v !== null) {
      values[i] = v;
      numbers.push(i);
    } else {
      textOf[i] = cell && typeof cell.t === 'string' ? cell.t : '';
      texts.push(i);
    }
  }
  numbers.sort((a, b) => (values[a] < values[b] ? -1 : values[a] > values[b] ? 1 : 0) * dir);
  // Collate each distinct text once, then sort rows by rank. The distinct
  // texts are first put in code-unit order of their lower-case form, which is
  // close to the collation order, so the collating sort meets long runs and
  // needs far fewer comparisons.
  const unique = [...new Set(texts.map((i) => textOf[i]))];
  const lower = unique.map((t) => t.toLowerCase());
  const pre = unique.map((_, j) => j);
  pre.sort((a, b) => (lower[a] < lower[b] ? -1 : lower[a] > lower[b] ? 1 : 0));
  const distinct = pre.map((j) => unique[j]);
  distinct.sort(collator.compare);
  const rank = new Map();
  let r = 0;
  for (let j = 0; j < distinct.length; j++) {
    if (j > 0 && collator.compare(distinct[j - 1], distinct[j]) !== 0) r++;
    rank.set(distinct[j], r);
  }
  const ranks = new Int32Array(n);
  for (const i of texts) ranks[i] = rank.get(textOf[i]);
  texts.sort((a, b) => (ranks[a] - ranks[b]) * dir);
  return numbers.concat(texts);
}

// visibleRows: the row numbers in sort order, then filtered. The sorted order
// of the last (column, direction) is kept on the view, so typing in the filter
// does not sort again.
export function visibleRows(view, sort, query) {
  const rows = view.rows || [];
  let order;
  if (sort && typeof sort.col === 'number') {
    const key = sort.col + ':' + sort.dir;
    if (view._sortKey !== key) {
      view._sortKey = key;
      view._sorted = sortOrder(rows, sort.col, sort.dir);
    }
    order = view._sorted;
  } else {
    order = null;
  }
  const q = (query || '').trim().toLowerCase();
  const search = view.search || [];
  if (!q) {
    if (order) return order;
    const all = new Array(rows.length);
    for (let i = 0; i < rows.length; i++) all[i] = i;
    return all;
  }
  const out = [];
  if (order) {
    for (const i of order) if (search[i].includes(q)) out.push(i);
  } else {
    for (let i = 0; i < rows.length; i++) if (search[i].includes(q)) out.push(i);
  }
  return out;
}

// nextSort cycles a header: ascending, descending, unsorted; another column
// starts at ascending.
export function nextSort(sort, col) {
  if (!sort || sort.col !== col) return { col, dir: 1 };
  if (sort.dir === 1) return { col, dir: -1 };
  return null;
}

// footText: "Showing 500 of 1200 matching (90000 total) rows".
export function footText(drawn, matching, total) {
  let t = 'Showing ' + drawn + ' of ' + matching;
  if (matching < total) t += ' matching (' + total + ' total)';
  return t + ' rows';
}

export function moreCount(drawn, matching) {
  return Math.min(ROW_PAGE, Math.max(0, matching - drawn));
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

// Routes: the fragment selects the page.
export function parseRoute(hash) {
  if (hash === '#/logs') return { name: 'logs' };
  if (hash === '#/support') return { name: 'support' };
  const m = /^#\/view\/([a-z0-9-]+)$/.exec(hash || '');
  if (m) return { name: 'view', id: m[1] };
  return { name: 'overview' };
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
