import test from 'node:test';
import assert from 'node:assert/strict';
import {
  ViewCache, columnChoices, expandLead, footText, nextSort, parseRoute, pickFilter, prepareView, sortOrder,
  visibleRows,
  groupOrder, navMatches,
} from '../../web/static/table.js';

const rows = (cells) => cells.map((c) => ({ cells: [c] }));
const texts = (rs, order) => order.map((i) => rs[i].cells[0].t);

test('sorting puts numbers first in both directions, numbers by value', () => {
  const rs = rows([{ t: 'beta' }, { t: '10', n: 10 }, { t: '—' }, { t: '9', n: 9 }, { t: 'Alpha' }, { t: '-1', n: -1 }]);
  assert.deepEqual(texts(rs, sortOrder(rs, 0, 1)), ['-1', '9', '10', '—', 'Alpha', 'beta']);
  assert.deepEqual(texts(rs, sortOrder(rs, 0, -1)), ['10', '9', '-1', 'beta', 'Alpha', '—']);
});

test('texts collate with numeric digit runs, ignoring case and accents, and stay stable', () => {
  const rs = rows([{ t: 'vm10' }, { t: 'VM2' }, { t: 'vm1' }, { t: 'Émile' }, { t: 'emile' }, { t: 'vm2' }, { t: 'zed' }]);
  assert.deepEqual(texts(rs, sortOrder(rs, 0, 1)), ['Émile', 'emile', 'vm1', 'VM2', 'vm2', 'vm10', 'zed']);
  // Equal texts keep the server's order in the descending direction as well.
  assert.deepEqual(texts(rs, sortOrder(rs, 0, -1)), ['zed', 'vm10', 'VM2', 'vm2', 'vm1', 'Émile', 'emile']);
});

test('a header cycles ascending, descending, unsorted; another column starts ascending', () => {
  let s = nextSort(null, 2);
  assert.deepEqual(s, { col: 2, dir: 1 });
  s = nextSort(s, 2);
  assert.deepEqual(s, { col: 2, dir: -1 });
  assert.equal(nextSort(s, 2), null);
  assert.deepEqual(nextSort({ col: 2, dir: -1 }, 0), { col: 0, dir: 1 });
});

test('visible rows: sorted, then filtered on the lower-cased search text; sort order remembered', () => {
  const view = prepareView({
    columns: ['Name', 'Host'],
    rows: [
      { cells: [{ t: 'web-02' }, { t: 'ESX-A' }] },
      { cells: [{ t: 'db-01' }, { t: 'esx-b' }] },
      { cells: [{ t: 'web-01' }, { t: 'esx-b' }] },
    ],
  });
  assert.deepEqual(visibleRows(view, null, ''), [0, 1, 2]);
  assert.deepEqual(visibleRows(view, { col: 0, dir: 1 }, '  ESX-B '), [1, 2]);
  const memo = view._sorted;
  assert.deepEqual(visibleRows(view, { col: 0, dir: 1 }, 'web'), [2, 0]);
  assert.equal(view._sorted, memo, 'typing in the filter must not sort again');
  // The cell separator keeps a query from matching across two cells.
  assert.deepEqual(visibleRows(view, null, '02esx'), []);
  assert.deepEqual(visibleRows(view, null, 'nothing'), []);
});

test('column filters: distinct choices in order; picks combine with the query and the sort', () => {
  const view = prepareView({
    columns: ['Kind', 'Change'],
    rows: [
      { cells: [{ t: 'VM' }, { t: 'added' }] },
      { cells: [{ t: 'Host' }, { t: 'changed' }] },
      { cells: [{ t: 'VM' }, { t: 'removed' }] },
      { cells: [{ t: 'VM' }, { t: 'changed' }] },
    ],
  });
  assert.deepEqual(columnChoices(view, 0), ['VM', 'Host']);
  assert.deepEqual(columnChoices(view, 1), ['added', 'changed', 'removed']);
  assert.equal(pickFilter(view, []), null);
  const vms = pickFilter(view, [{ col: 0, value: 'VM' }]);
  assert.deepEqual(visibleRows(view, null, '', vms), [0, 2, 3]);
  assert.deepEqual(visibleRows(view, { col: 1, dir: -1 }, '', vms), [2, 3, 0]);
  assert.deepEqual(visibleRows(view, null, 'chan', vms), [3]);
  const vmChanged = pickFilter(view, [{ col: 0, value: 'VM' }, { col: 1, value: 'changed' }]);
  assert.deepEqual(visibleRows(view, null, '', vmChanged), [3]);
  // Exact match only: "VM" does not pick "VMs".
  assert.deepEqual(visibleRows(view, null, '', pickFilter(view, [{ col: 0, value: 'V' }])), []);
});

test('the foot line counts the rows of the whole view', () => {
  assert.equal(footText(1200, 90000), '1200 of 90000 rows match');
  assert.equal(footText(1, 90000), '1 of 90000 rows matches');
  assert.equal(footText(0, 3), '0 of 3 rows match');
  assert.equal(footText(3, 3), '3 rows');
  assert.equal(footText(1, 1), '1 row');
});

test('the lead column goes in front of every row, empty before the first run', () => {
  const mk = (lead) => ({ columns: ['Name'], rows: [0, 1, 2, 3, 4].map((i) => ({ cells: [{ t: 'r' + i }] })), lead });
  const v = expandLead(mk({ column: 'vCenter', values: [{ t: 'vc1' }, { t: 'vc2' }], starts: [0, 3] }));
  assert.deepEqual(v.columns, ['vCenter', 'Name']);
  assert.deepEqual(v.rows.map((r) => r.cells[0].t), ['vc1', 'vc1', 'vc1', 'vc2', 'vc2']);
  assert.equal('lead' in v, false);
  const w = expandLead(mk({ column: 'vCenter', values: [{ t: 'vc1' }], starts: [2] }));
  assert.deepEqual(w.rows.map((r) => r.cells[0].t), ['', '', 'vc1', 'vc1', 'vc1']);
  const x = expandLead(mk({ column: 'vCenter', values: ['not a cell', null], starts: [0, 1] }));
  assert.deepEqual(x.rows.map((r) => r.cells[0].t), ['', '', '', '', '']);
  assert.deepEqual(x.rows[4].cells[1], { t: 'r4' });
  const plain = expandLead({ columns: ['A'], rows: [{ cells: [{ t: 'a' }] }] });
  assert.deepEqual(plain.columns, ['A']);
});

test('the view cache drops the least recently shown views beyond 12 or 1.5 million cells', () => {
  const small = () => ({ columns: ['a', 'b'], rows: [{ cells: [] }] });
  const c = new ViewCache();
  for (let i = 1; i <= 13; i++) c.show('v' + i, small());
  assert.equal(c.has('v1'), false);
  assert.equal(c.ids().length, 12);
  c.show('v2');
  c.show('v14', small());
  assert.equal(c.has('v3'), false, 'showing v2 again made v3 the oldest');
  assert.equal(c.has('v2'), true);
  // One view over the cell bound stays while it is shown; the others go.
  const big = { columns: ['a', 'b', 'c'], rows: new Array(600000).fill({ cells: [] }) };
  c.show('big', big);
  assert.deepEqual(c.ids(), ['big']);
  c.show('next', small());
  assert.deepEqual(c.ids(), ['next']);
  const g = c.generation;
  c.clear();
  assert.equal(c.generation, g + 1);
  assert.equal(c.ids().length, 0);
  // A view with no columns counts as one column.
  const d = new ViewCache(12, 10);
  d.show('a', { columns: [], rows: new Array(6).fill({ cells: [] }) });
  d.show('b', { columns: [], rows: new Array(6).fill({ cells: [] }) });
  assert.deepEqual(d.ids(), ['b']);
});

test('routes from the address fragment', () => {
  assert.deepEqual(parseRoute('#/view/health'), { name: 'view', id: 'health' });
  assert.deepEqual(parseRoute('#/view/dv-port2'), { name: 'view', id: 'dv-port2' });
  assert.deepEqual(parseRoute('#/view/Hosts'), { name: 'overview' });
  assert.deepEqual(parseRoute('#/view/'), { name: 'overview' });
  assert.deepEqual(parseRoute('#/logs'), { name: 'logs' });
  assert.deepEqual(parseRoute('#/logs/'), { name: 'overview' });
  assert.deepEqual(parseRoute('#/support'), { name: 'support' });
  assert.deepEqual(parseRoute(''), { name: 'overview' });
});

test('sidebar groups: edition groups, built-in order, then others, each once', () => {
  const views = [{ group: 'Network' }, { group: 'Extra' }, { group: 'Compute' }, { group: 'Extra' }];
  assert.deepEqual(groupOrder(['Plus', 'Compute'], views),
    ['Plus', 'Compute', 'Storage', 'Network', 'Health & hygiene', 'Compliance', 'Extra']);
  assert.equal(navMatches('ESXi hosts', 'vHost', ' VHOST '), true);
  assert.equal(navMatches('ESXi hosts', 'vHost', 'hosts vh'), true);
  assert.equal(navMatches('ESXi hosts', 'vHost', 'disk'), false);
});

test('the fast path for plain ASCII names orders exactly as the collator', async () => {
  const { sortKey, fastCompare, FAST } = await import('../../web/static/table.js');
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
  const alpha = ' _-,;:!?.\'"()[]{}@*/\\&#%`^+<=>|~$aAbByYzZ0123456789000';
  let seed = 12345;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  const mk = () => { let s = ''; const n = Math.floor(rnd() * 9); for (let k = 0; k < n; k++) s += alpha[Math.floor(rnd() * alpha.length)]; return s; };
  for (let i = 0; i < 20000; i++) {
    const a = mk();
    const b = mk();
    const want = Math.sign(collator.compare(a, b));
    const ka = sortKey(a);
    const kb = sortKey(b);
    assert.equal(ka < kb ? -1 : ka > kb ? 1 : 0, want, JSON.stringify([a, b]));
    assert.equal(Math.sign(fastCompare(a, b)), want, JSON.stringify([a, b]));
  }
  // A whole column, sorted either way, matches a plain collator sort.
  const names = [];
  for (let i = 0; i < 3000; i++) names.push(mk());
  const rs = names.map((t) => ({ cells: [{ t }] }));
  const got = sortOrder(rs, 0, 1).map((i) => names[i]);
  const want = names.map((t, i) => [t, i]).sort((x, y) => collator.compare(x[0], y[0]) || x[1] - y[1]).map((x) => x[0]);
  assert.deepEqual(got, want);
  if (collator.resolvedOptions().locale.startsWith('en')) assert.equal(FAST, true);
});

test('search texts can wait for the first filter, and are made once', () => {
  const view = prepareView({ columns: ['Name'], rows: [{ cells: [{ t: 'Alpha' }] }, { cells: [{ t: 'beta' }] }] }, true);
  assert.equal(view.search, undefined);
  assert.deepEqual(visibleRows(view, null, ''), [0, 1]);
  assert.equal(view.search, undefined, 'no filter, no search texts');
  assert.deepEqual(visibleRows(view, null, 'ALP'), [0]);
  const made = view.search;
  assert.deepEqual(made, ['alpha', 'beta']);
  visibleRows(view, null, 'bet');
  assert.equal(view.search, made);
});

test('number texts get the digit grouping of the locale; dates and short numbers stay as written', async () => {
  const { groupDigits } = await import('../../web/static/table.js');
  const cases = [
    ['200000', 'en-US', '200,000'],
    ['1536 MHz', 'en-US', '1,536 MHz'],
    ['12345.67 GiB', 'en-US', '12,345.67 GiB'],
    ['-20000', 'en-US', '-20,000'],
    ['200000', 'de-DE', '200.000'],
    ['12345.5 GiB', 'de-DE', '12.345,5 GiB'],
    ['999', 'en-US', '999'],
    ['2026-12-23', 'en-US', '2026-12-23'],
    ['5.0 : 1', 'en-US', '5.0 : 1'],
  ];
  for (const [text, locale, want] of cases) assert.equal(groupDigits(text, locale), want, text + ' ' + locale);
});
