// The table filter: words that must all match, each optionally limited to a
// column ("host:esx-01"), compared by number ("free%<15", "age>30d"), quoted
// ("\"prod b\"") or excluded ("-template"). Pure: no DOM, so it runs under
// Node's tests, and one definition serves every view.

const OPS = ['>=', '<=', '>', '<', ':'];

// tokens splits a query into terms: { neg, key, op, value, raw }. A term
// without an operator has key null; raw is the text to search for when the
// key names no column.
export function tokens(query) {
  const q = String(query ?? '');
  const out = [];
  let i = 0;
  const n = q.length;
  const space = (c) => /\s/.test(c);
  // part reads a quoted text or a bare run that ends at white space (and,
  // with stopAtOp, at an operator or a quote).
  const part = (stopAtOp) => {
    if (q[i] === '"') {
      const end = q.indexOf('"', i + 1);
      const text = end < 0 ? q.slice(i + 1) : q.slice(i + 1, end);
      i = end < 0 ? n : end + 1;
      return { text, quoted: true };
    }
    const start = i;
    while (i < n && !space(q[i]) && !(stopAtOp && (q[i] === ':' || q[i] === '<' || q[i] === '>' || q[i] === '"'))) i++;
    return { text: q.slice(start, i), quoted: false };
  };
  while (i < n) {
    while (i < n && space(q[i])) i++;
    if (i >= n) break;
    const begin = i;
    let neg = false;
    if (q[i] === '-' && i + 1 < n && !space(q[i + 1])) {
      neg = true;
      i++;
    }
    const first = part(true);
    const op = OPS.find((o) => q.startsWith(o, i));
    if (op && i < n) {
      i += op.length;
      const second = i < n && !space(q[i]) ? part(false) : { text: '', quoted: false };
      // Whatever else the word holds up to the next space belongs to it.
      while (i < n && !space(q[i])) second.text += q[i++];
      const raw = q.slice(begin + (neg ? 1 : 0), i);
      out.push({ neg, key: first.text, op, value: second.text, raw: first.quoted || second.quoted ? raw.replace(/"/g, '') : raw });
      continue;
    }
    // A plain word or phrase; text glued to a closing quote stays with it.
    let text = first.text;
    while (i < n && !space(q[i])) text += q[i++];
    if (text) out.push({ neg, key: null, op: null, value: text, raw: text });
  }
  return out;
}

// keyOf: a column name as a filter names it: lower case, no white space.
export function keyOf(name) {
  return String(name ?? '').toLowerCase().replace(/\s+/g, '');
}

// unitFree drops a trailing unit from a column name: "Free %" → "free",
// "Memory (MB)" → "memory".
function unitFree(key) {
  return key.replace(/\([^)]*\)$/, '').replace(/%$/, '');
}

// columnsFor: the columns a key names: its exact name, else its name without
// a unit, else the columns whose name begins with it.
export function columnsFor(key, columns) {
  const k = keyOf(key);
  if (!k) return [];
  const keys = columns.map(keyOf);
  for (const same of [(c) => c === k, (c) => unitFree(c) === k && unitFree(c) !== '', (c) => c.startsWith(k)]) {
    const hit = [];
    keys.forEach((c, j) => { if (same(c)) hit.push(j); });
    if (hit.length) return hit;
  }
  return [];
}

const KIB = 1024;
// Multipliers from a typed unit to the unit a column's numbers count in.
// Sizes count in 1024s, as the tables show them (GiB, TiB), so "1TB" and
// "1TiB" read the same.
const SIZE = { b: 1, k: KIB, kb: KIB, kib: KIB, m: KIB ** 2, mb: KIB ** 2, mib: KIB ** 2, g: KIB ** 3, gb: KIB ** 3, gib: KIB ** 3, t: KIB ** 4, tb: KIB ** 4, tib: KIB ** 4, p: KIB ** 5, pb: KIB ** 5, pib: KIB ** 5 };
const UNITS = {
  bytes: SIZE,
  mb: Object.fromEntries(Object.entries(SIZE).map(([u, f]) => [u, f / KIB ** 2])),
  mhz: { mhz: 1, ghz: 1000 },
  mbps: { mbps: 1, gbps: 1000, 'mb/s': 1, 'gb/s': 1000 },
  percent: { '%': 1 },
  days: { d: 1, day: 1, days: 1, w: 7, wk: 7, y: 365, yr: 365, h: 1 / 24 },
  count: {},
  ratio: {},
};

// A bare number reads in the unit the column's cells show: sizes as GiB
// ("memory>16" is 16 GiB, as the cells read "16 GiB"), link speeds as Gb/s,
// and every other unit as its own figure (MHz, percent, days).
const BARE = { bytes: KIB ** 3, mb: KIB, mbps: 1000 };

// numberIn reads a typed value in a column's unit: a number with an optional
// unit word ("1.5TiB", "30d", "15%"; a typed unit wins over the shown one),
// or for dates a day (2025-01-31, UTC).
// NaN when it cannot be read.
export function numberIn(text, unit) {
  const t = String(text ?? '').trim().toLowerCase().replace(/[,_]/g, '');
  if (unit === 'date') {
    const d = /^(\d{4})-(\d{2})-(\d{2})$/.exec(t);
    return d ? Date.UTC(+d[1], +d[2] - 1, +d[3]) / 1000 : NaN;
  }
  const m = /^([-+]?(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?)\s*([a-z%/]*)$/.exec(t);
  if (!m) return NaN;
  const v = Number(m[1]);
  if (!m[2]) return Object.prototype.hasOwnProperty.call(BARE, unit) ? v * BARE[unit] : v;
  const table = UNITS[unit];
  const f = table && Object.prototype.hasOwnProperty.call(table, m[2]) ? table[m[2]] : undefined;
  return f === undefined ? NaN : v * f;
}

function cellText(row, j) {
  const c = row.cells && row.cells[j];
  return c && typeof c.t === 'string' ? c.t : '';
}

function cellNum(row, j) {
  const c = row.cells && row.cells[j];
  return c && typeof c.n === 'number' && !Number.isNaN(c.n) ? c.n : null;
}

const COMPARE = {
  '>': (a, b) => a > b,
  '<': (a, b) => a < b,
  '>=': (a, b) => a >= b,
  '<=': (a, b) => a <= b,
};

// matcher turns one term into a test of row i, given the view's columns,
// units, rows and lower-cased search texts.
function matcher(term, view) {
  const cols = term.key !== null && term.key !== '' ? columnsFor(term.key, view.columns || []) : [];
  const search = view.search || [];
  if (!cols.length || (term.op === ':' && term.value === '')) {
    // No such column: the whole word is plain text (an IPv6 address, a time).
    const word = (term.key === null ? term.value : term.raw).toLowerCase();
    return (i) => search[i].includes(word);
  }
  const rows = view.rows || [];
  if (term.op === ':') {
    const word = term.value.toLowerCase();
    return (i) => cols.some((j) => cellText(rows[i], j).toLowerCase().includes(word));
  }
  const units = Array.isArray(view.units) ? view.units : [];
  const cmp = COMPARE[term.op];
  const limits = cols.map((j) => numberIn(term.value, units[j] || ''));
  return (i) => cols.some((j, k) => {
    const v = cellNum(rows[i], j);
    return v !== null && !Number.isNaN(limits[k]) && cmp(v, limits[k]);
  });
}

// compileFilter: a test of row i for the whole query, or null when the query
// has no terms. Every term must hold; a "-" term must not.
export function compileFilter(query, view) {
  const terms = tokens(query);
  if (!terms.length) return null;
  const tests = terms.map((t) => ({ neg: t.neg, test: matcher(t, view) }));
  return (i) => {
    for (const t of tests) if (t.test(i) === t.neg) return false;
    return true;
  };
}
