import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { columnsFor, numberIn, tokens } from '../../web/static/filter.js';
import {
  nextSortKeys, parseRoute, parseSort, prepareView, sortParam, sortText, viewHash, visibleRows,
} from '../../web/static/table.js';

const GiB = 1024 ** 3;
// One table of cases, read by the server's tests too: both sides must find
// and order the same rows.
const CASES = JSON.parse(fs.readFileSync(new URL('./table_cases.json', import.meta.url), 'utf8'));
const view = () => prepareView(structuredClone(CASES.view));

test('each filter form, against one table of queries', () => {
  const v = view();
  for (const [q, want] of CASES.filters) assert.deepEqual(visibleRows(v, null, q), want, q);
});

test('each sort form, in the address form, against one table', () => {
  const v = view();
  for (const [sort, want] of CASES.sorts) assert.deepEqual(visibleRows(v, parseSort(sort, v.columns), ''), want, sort);
  for (const [q, sort, want] of CASES.filterThenSort) {
    assert.deepEqual(visibleRows(v, parseSort(sort, v.columns), q), want, q + ' ' + sort);
  }
});

test('tokens: quotes, operators and exclusions', () => {
  assert.deepEqual(tokens('  a "b c"  -d "in use">1TiB x:"y z" -'), [
    { neg: false, key: null, op: null, value: 'a', raw: 'a' },
    { neg: false, key: null, op: null, value: 'b c', raw: 'b c' },
    { neg: true, key: null, op: null, value: 'd', raw: 'd' },
    { neg: false, key: 'in use', op: '>', value: '1TiB', raw: 'in use>1TiB' },
    { neg: false, key: 'x', op: ':', value: 'y z', raw: 'x:y z' },
    { neg: false, key: null, op: null, value: '-', raw: '-' },
  ]);
  assert.deepEqual(columnsFor('free', ['Free', 'Free %']), [0], 'an exact name wins');
  assert.deepEqual(columnsFor('p', ['Power', 'Provisioned', 'Host']), [0, 1]);
  assert.equal(numberIn('1.5 GiB', 'bytes'), 1.5 * GiB);
  assert.equal(numberIn('2GiB', 'mb'), 2048);
  assert.equal(numberIn('2.4GHz', 'mhz'), 2400);
  assert.equal(numberIn('1,024', 'count'), 1024);
  assert.equal(numberIn('16', 'mb'), 16384, 'a bare size is in GiB');
  assert.equal(numberIn('1.5', 'bytes'), 1.5 * GiB);
  assert.equal(numberIn('10', 'mbps'), 10000, 'a bare speed is in Gb/s');
  assert.equal(numberIn('2400', 'mhz'), 2400);
  assert.equal(numberIn('365', 'days'), 365);
  assert.equal(numberIn('10', 'percent'), 10);
  assert.ok(Number.isNaN(numberIn('5GiB', 'days')));
  assert.equal(numberIn('2025-01-31', 'date'), Date.UTC(2025, 0, 31) / 1000);
});

test('sort keys: Shift+click adds and cycles a key; the address carries them by column name', () => {
  let keys = nextSortKeys([], 2, false);
  assert.deepEqual(keys, [{ col: 2, dir: 1 }]);
  keys = nextSortKeys(keys, 0, true);
  keys = nextSortKeys(keys, 0, true);
  assert.deepEqual(keys, [{ col: 2, dir: 1 }, { col: 0, dir: -1 }]);
  assert.deepEqual(nextSortKeys(keys, 0, true), [{ col: 2, dir: 1 }]);
  assert.deepEqual(nextSortKeys(keys, 4, false), [{ col: 4, dir: 1 }], 'a plain click sorts on one column');
  assert.deepEqual(nextSortKeys([{ col: 4, dir: -1 }], 4, false), []);

  const cols = ['Name', 'Free %', 'Age'];
  const text = sortText([{ col: 1, dir: -1 }, { col: 0, dir: 1 }], cols);
  assert.equal(text, '-Free%20%25,Name');
  const hash = viewHash('datastores', 'free%<15 "a b"', text);
  const route = parseRoute(hash);
  assert.deepEqual(route, { name: 'view', id: 'datastores', q: 'free%<15 "a b"', sort: text });
  assert.deepEqual(parseSort(route.sort, cols), [{ col: 1, dir: -1 }, { col: 0, dir: 1 }]);
  assert.deepEqual(parseSort(sortParam('-Age,nosuch,age'), cols), [{ col: 2, dir: -1 }], 'unknown and repeated names are dropped');
  assert.deepEqual(parseRoute('#/view/Hosts?q=x'), { name: 'overview' });
});

test('several sort keys: each key numbers first, later keys break ties', () => {
  const v = view();
  // Cluster ascending, then in use descending (the row without a number last).
  assert.deepEqual(visibleRows(v, [{ col: 1, dir: 1 }, { col: 2, dir: -1 }], ''), [3, 0, 2, 1]);
  assert.deepEqual(visibleRows(v, [{ col: 5, dir: -1 }, { col: 0, dir: 1 }], ''), [0, 3, 2, 1]);
});
