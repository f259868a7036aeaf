import test from 'node:test';
import assert from 'node:assert/strict';
import { columnsFor, numberIn, tokens } from '../../web/static/filter.js';
import {
  nextSortKeys, parseRoute, parseSort, prepareView, sortParam, sortText, viewHash, visibleRows,
} from '../../web/static/table.js';

const GiB = 1024 ** 3;
const cell = (t, n) => (n === undefined ? { t } : { t, n });
const view = () => prepareView({
  columns: ['Name', 'Cluster', 'In use', 'Free %', 'Age', 'vCPU : pCore', 'Memory', 'Link speed'],
  units: ['', '', 'bytes', 'percent', 'days', 'ratio', 'mb', 'mbps'],
  hidden: ['10.0.0.1 web-01.example', '', 'fe80::1', 'db.example'],
  rows: [
    { cells: [cell('web-01'), cell('Prod-A'), cell('2 TiB', 2048 * GiB), cell('9.5%', 9.5), cell('45 days', 45), cell('5.0 : 1', 5), cell('16 GiB', 16384), cell('10 Gb/s', 10000)] },
    { cells: [cell('web-02'), cell('Prod-B'), cell('512 GiB', 512 * GiB), cell('14%', 14), cell('3 days', 3), cell('—'), cell('32 GiB', 32768), cell('1 Gb/s', 1000)] },
    { cells: [cell('Windows prod'), cell('Prod-B'), cell('1 TiB', 1024 * GiB), cell('40%', 40), cell('30 days', 30), cell('2.0 : 1', 2), cell('8 GiB', 8192), cell('25 Gb/s', 25000)] },
    { cells: [cell('db-01'), cell('Dev'), cell('—'), cell('—'), cell('—'), cell('4.0 : 1', 4), cell('—'), cell('—')] },
  ],
});

test('each filter form, against one table of queries', () => {
  const v = view();
  const cases = [
    ['', [0, 1, 2, 3]],
    ['web', [0, 1]],
    ['WEB 02', [1]], // words are ANDed, in any case
    ['prod web', [0, 1]],
    ['"prod b"', []],
    ['"windows prod"', [2]],
    ['cluster:prod-b', [1, 2]],
    ['Clu:PROD-A', [0]], // a column named by the start of its name
    ['free%<15', [0, 1]],
    ['free<15', [0, 1]], // the name without its unit
    ['"in use">1TiB', [0]],
    ['"in use">=1tb', [0, 2]],
    ['inuse<600GiB', [1]],
    ['age>30d', [0]],
    ['age>=30d', [0, 2]],
    ['age<1w', [1]],
    ['"vCPU : pCore">4', [0]],
    ['vcpu>=4', [0, 3]],
    ['-web', [2, 3]],
    ['-cluster:prod-b web', [0]],
    ['10.0.0.1', [0]], // search texts the table does not show
    ['fe80::1', [2]], // no column "fe80": the word as a whole
    ['db.example', [3]],
    ['age>lots', []], // a number that cannot be read matches nothing
    ['nosuch:thing', []],
    ['name:', []],
    // A bare number reads in the unit the cells show; a typed unit wins.
    ['memory>16', [1]],
    ['memory>=16', [0, 1]],
    ['memory<16.5', [0, 2]],
    ['memory>16384MiB', [1]],
    ['memory>16384', []],
    ['"in use">500', [0, 1, 2]],
    ['"in use">600', [0, 2]],
    ['inuse<=1024', [1, 2]],
    ['age>30', [0]],
    ['age<=30', [1, 2]],
    ['free%<10', [0]],
    ['free<14.5', [0, 1]],
    ['link>=10', [0, 2]],
    ['link>=100mbps', [0, 1, 2]],
    ['vcpu>=4', [0, 3]],
  ];
  for (const [q, want] of cases) assert.deepEqual(visibleRows(v, null, q), want, q);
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
