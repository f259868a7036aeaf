// The rows a table shows, wherever they are: all in the browser (a small
// view, filtered and sorted here), or on the server, fetched in windows as
// they come into sight (a large view). And the arithmetic of a scroll area
// as tall as every matching row that draws only the rows in sight. No DOM.

// Views above this many rows are served in windows. A whole view costs about
// 8 µs a row to fetch, parse and prepare (1.7 s for 200,000 VMs), so this
// size still draws in about 0.15 s, while a window draws in well under that
// at any size; smaller views stay whole, and filter and sort without a
// round trip.
export const LARGE_VIEW = 20000;
// Rows per fetched window, and how many windows are kept.
export const WINDOW_ROWS = 200;
export const KEEP_WINDOWS = 40;
// Rows drawn beyond the visible ones, above and below.
export const MARGIN_ROWS = 20;
// Browsers cap an element's height (about 33 million pixels in Chromium):
// a taller body is drawn at this height and scrolled in proportion.
export const MAX_BODY_PX = 8000000;

// LocalRows: the matching rows of a view the browser holds, in order.
export class LocalRows {
  constructor(view, order) {
    this.view = view;
    this.order = order;
    this.remote = false;
  }

  get count() { return this.order.length; }
  get total() { return this.view.rows.length; }
  // The view's own number of the row at position k.
  index(k) { return this.order[k]; }
  row(k) { return this.view.rows[this.order[k]]; }
  has() { return true; }
  // Position of the view's row i, or -1.
  positionOf(i) { return this.order.indexOf(i); }
  // Nothing to fetch.
  ensure() { return null; }
}

// RemoteRows: windows of the server's order for one filter and sort.
// fetchWindow(offset, limit) resolves to the window answer of the view
// endpoint ({rows, index, matched, total, rev, ...}).
export class RemoteRows {
  constructor(fetchWindow, first) {
    this.fetchWindow = fetchWindow;
    this.remote = true;
    this.windows = new Map(); // window number → { rows, index }, least recently used first
    this.pending = new Map(); // window number → promise
    this.take(first);
  }

  take(answer) {
    this.matched = answer.matched;
    this.totalRows = answer.total;
    this.rev = answer.rev;
    const w = Math.floor(answer.offset / WINDOW_ROWS);
    if (answer.offset % WINDOW_ROWS === 0) this.keep(w, { rows: answer.rows || [], index: answer.index || [] });
  }

  keep(w, data) {
    this.windows.delete(w);
    this.windows.set(w, data);
    while (this.windows.size > KEEP_WINDOWS) this.windows.delete(this.windows.keys().next().value);
  }

  get count() { return this.matched; }
  get total() { return this.totalRows; }

  at(k) {
    const data = this.windows.get(Math.floor(k / WINDOW_ROWS));
    return data ? { row: data.rows[k % WINDOW_ROWS], index: data.index[k % WINDOW_ROWS] } : null;
  }

  has(k) { return !!this.at(k); }
  index(k) {
    const a = this.at(k);
    return a ? a.index : -1;
  }
  row(k) {
    const a = this.at(k);
    return a ? a.row : null;
  }
  positionOf(i) {
    for (const [w, data] of this.windows) {
      const at = data.index.indexOf(i);
      if (at >= 0) return w * WINDOW_ROWS + at;
    }
    return -1;
  }

  // ensure fetches the windows of positions [from, to) not held yet; a
  // promise when it had to fetch, else null. Held windows become the most
  // recently used.
  ensure(from, to) {
    const jobs = [];
    const last = Math.min(to, this.matched) - 1;
    for (let w = Math.floor(Math.max(0, from) / WINDOW_ROWS); w * WINDOW_ROWS <= last; w++) {
      const data = this.windows.get(w);
      if (data) {
        this.keep(w, data);
        continue;
      }
      let p = this.pending.get(w);
      if (!p) {
        p = this.fetchWindow(w * WINDOW_ROWS, WINDOW_ROWS).then((answer) => {
          this.pending.delete(w);
          this.take(answer);
        }, (err) => {
          this.pending.delete(w);
          throw err;
        });
        this.pending.set(w, p);
      }
      jobs.push(p);
    }
    return jobs.length ? Promise.all(jobs) : null;
  }
}

// bodyHeight: the pixels the body of `count` rows of `rowPx` takes.
export function bodyHeight(count, rowPx) {
  return Math.min(count * rowPx, MAX_BODY_PX);
}

// visibleRange: the rows to draw for a scroll position (pixels scrolled
// into the body) and the viewport's height: { start, end, top, bottom },
// drawing positions [start, end) after a spacer of top pixels and before
// one of bottom pixels.
export function visibleRange(count, rowPx, scrolled, viewPx, margin = MARGIN_ROWS) {
  const full = count * rowPx;
  const body = bodyHeight(count, rowPx);
  const s = Math.max(0, Math.min(scrolled, Math.max(0, body - viewPx)));
  // Where the view's top falls in the full list of rows.
  const at = body < full && body > viewPx ? s * (full - viewPx) / (body - viewPx) : s;
  const first = Math.min(Math.max(0, count - 1), Math.floor(at / rowPx));
  const inView = Math.ceil(viewPx / rowPx) + 1;
  const start = Math.max(0, first - margin);
  const end = Math.min(count, first + inView + margin);
  const top = Math.max(0, Math.round(s - (at - first * rowPx) - (first - start) * rowPx));
  const bottom = Math.max(0, body - top - (end - start) * rowPx);
  return { start, end, top, bottom };
}

// scrollFor: a scroll position that shows the row at position k, moving as
// little as possible from `scrolled`.
export function scrollFor(k, count, rowPx, scrolled, viewPx) {
  const full = count * rowPx;
  const body = bodyHeight(count, rowPx);
  const range = visibleRange(count, rowPx, scrolled, viewPx, 0);
  // Whole rows in sight: nothing to move.
  const seen = Math.floor(viewPx / rowPx);
  if (k >= range.start + 1 && k < range.start + Math.max(1, seen) - 1) return scrolled;
  let want = k < range.start + 1 ? k * rowPx : (k + 1) * rowPx - viewPx;
  want = Math.max(0, Math.min(want, full - viewPx));
  if (body < full && body > viewPx) return Math.round(want * (body - viewPx) / (full - viewPx));
  return Math.max(0, want);
}
