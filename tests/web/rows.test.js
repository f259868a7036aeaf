import test from 'node:test';
import assert from 'node:assert/strict';
import {
  KEEP_WINDOWS, LocalRows, MAX_BODY_PX, RemoteRows, WINDOW_ROWS, bodyHeight, scrollFor, visibleRange,
} from '../../web/static/rows.js';

test('the rows in sight: every scroll position draws the rows under it, within the spacers', () => {
  const px = 30;
  const view = 600;
  for (const count of [0, 1, 15, 1000, 200000, 1000000]) {
    const body = bodyHeight(count, px);
    assert.ok(body <= MAX_BODY_PX, 'a body browsers can draw');
    for (const f of [0, 0.001, 0.25, 0.5, 0.999, 1]) {
      const scrolled = Math.round(f * Math.max(0, body - view));
      const r = visibleRange(count, px, scrolled, view);
      assert.ok(r.start >= 0 && r.end <= count && r.start <= r.end, `${count} ${f}`);
      assert.equal(r.top + (r.end - r.start) * px + r.bottom, Math.max(body, (r.end - r.start) * px + r.top), `${count} ${f}: the body keeps its height`);
      if (!count) continue;
      // The drawn block covers the viewport.
      assert.ok(r.top <= scrolled, `${count} ${f}: nothing blank above`);
      assert.ok(r.top + (r.end - r.start) * px >= Math.min(scrolled + view, body), `${count} ${f}: nothing blank below`);
    }
    if (count) {
      const end = visibleRange(count, px, body, view);
      assert.equal(end.end, count, 'the end of the scroll shows the last row');
      assert.equal(visibleRange(count, px, 0, view).start, 0);
    }
  }
});

test('scrolling to a row brings it into sight, wherever it is', () => {
  const px = 30;
  const view = 600;
  for (const count of [50, 200000, 1000000]) {
    for (const k of [0, 1, 17, Math.floor(count / 2), count - 2, count - 1]) {
      for (const from of [0, bodyHeight(count, px) - view]) {
        const s = scrollFor(k, count, px, from, view);
        const r = visibleRange(count, px, s, view, 0);
        assert.ok(k >= r.start && k < r.end, `${count}: row ${k} from ${from} at ${s} (${r.start}-${r.end})`);
      }
    }
  }
  // A row already in sight does not move the table.
  assert.equal(scrollFor(5, 1000, 30, 0, 600), 0);
});

test('windows of a large view: fetched once as they come into sight, the oldest let go', async () => {
  const N = WINDOW_ROWS * (KEEP_WINDOWS + 5) + 7;
  const asked = [];
  const answer = (offset, limit) => {
    const n = Math.max(0, Math.min(limit, N - offset));
    const index = Array.from({ length: n }, (_, k) => N - 1 - (offset + k));
    return { offset, matched: N, total: N + 3, rev: 4, index, rows: index.map((i) => ({ cells: [{ t: 'vm-' + i }] })) };
  };
  const fetchWindow = (offset, limit) => {
    asked.push(offset);
    return Promise.resolve(answer(offset, limit));
  };
  const rows = new RemoteRows(fetchWindow, answer(0, WINDOW_ROWS));
  assert.equal(rows.count, N);
  assert.equal(rows.total, N + 3);
  assert.equal(rows.index(3), N - 4);
  assert.equal(rows.row(N - 1), null);
  assert.equal(rows.ensure(0, 50), null, 'the first window came with the answer');
  const p = rows.ensure(N - 5, N);
  const q = rows.ensure(N - 5, N);
  assert.ok(p && q);
  await Promise.all([p, q]);
  assert.deepEqual(asked, [Math.floor((N - 5) / WINDOW_ROWS) * WINDOW_ROWS], 'one request per window');
  assert.equal(rows.row(N - 1).cells[0].t, 'vm-0');
  assert.equal(rows.positionOf(0), N - 1);
  for (let w = 1; w <= KEEP_WINDOWS + 2; w++) await rows.ensure(w * WINDOW_ROWS, w * WINDOW_ROWS + 1);
  assert.ok(rows.windows.size <= KEEP_WINDOWS);
  assert.equal(rows.has(0), false, 'the least recently used window went');

  const local = new LocalRows({ rows: [{ cells: [] }, { cells: [] }, { cells: [] }] }, [2, 0]);
  assert.equal(local.count, 2);
  assert.equal(local.total, 3);
  assert.equal(local.index(0), 2);
  assert.equal(local.positionOf(0), 1);
  assert.equal(local.ensure(0, 2), null);
});
