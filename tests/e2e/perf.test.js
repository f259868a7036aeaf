// A view of 200,000 rows in a real browser: served in windows, it scrolls
// to its last row, counts every row, finds a VM far down by its address,
// keeps the row cursor and details working after scrolling, and exports the
// whole filtered view. The times are printed, never judged.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { assertClean, matchingRows, newPage, openBrowser, scanFile, signIn, startServer, tmpDir } from './helpers.js';

const N = 200000;

const ip = (i) => `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`;
const nameOf = (i) => `app-${(i * 7919) % N}-${['web', 'db', 'cache'][i % 3]}`;

function writeEstate(file) {
  const inv = scanFile({ server: 'vc-big.example', hosts: Array.from({ length: 200 }, (_, i) => ({ name: `esx-${i}.big.example`, cluster: 'C' + (i % 10) })) });
  inv.clusters = Array.from({ length: 10 }, (_, i) => ({ name: 'C' + i }));
  const head = JSON.stringify(inv);
  const fd = fs.openSync(file, 'w');
  const cut = head.indexOf('"vms":[') + 7;
  fs.writeSync(fd, head.slice(0, cut));
  const os = ['Ubuntu Linux (64-bit)', 'Microsoft Windows Server 2022 (64-bit)', 'Red Hat Enterprise Linux 9 (64-bit)'];
  let chunk = '';
  for (let i = 0; i < N; i++) {
    const vm = {
      name: nameOf(i),
      powerState: i % 11 ? 'poweredOn' : 'poweredOff',
      cluster: 'C' + (i % 10), host: `esx-${i % 200}.big.example`,
      vcpu: 1 + (i % 16), memoryMb: 1024 * (1 + (i % 32)),
      provisionedBytes: 1e9 * (1 + (i % 500)), usedBytes: 1e9 * (i % 400),
      guestOs: os[i % 3], primaryIp: ip(i),
    };
    chunk += (i ? ',' : '') + JSON.stringify(vm);
    if (chunk.length > 1 << 20) { fs.writeSync(fd, chunk); chunk = ''; }
  }
  fs.writeSync(fd, chunk + head.slice(cut));
  fs.closeSync(fd);
}

test(`a view of ${N} rows: scrolling, the row cursor, filter, sort, details and export`, { timeout: 300000 }, async (t) => {
  const dir = tmpDir('km-perf-');
  const file = path.join(dir, 'big.json');
  writeEstate(file);
  const server = await startServer();
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });

  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  let t0 = Date.now();
  await page.setInputFiles('input[type=file]', file);
  await page.waitForSelector('h1:text-is("Overview"), .toast', { timeout: 240000 });
  assert.equal(await page.locator('.toast').count(), 0, 'the import failed');
  const importMs = Date.now() - t0;

  // Milliseconds from an action in the page to the moment `ready` holds.
  const timed = (act, ready) => page.evaluate(([a, r]) => new Promise((resolve) => {
    const test = new Function('return (' + r + ')');
    const start = performance.now();
    const obs = new MutationObserver(() => {
      if (test()) {
        obs.disconnect();
        resolve(performance.now() - start);
      }
    });
    obs.observe(document.getElementById('main'), { childList: true, subtree: true, characterData: true, attributes: true });
    new Function(a)();
  }), [act, ready]);
  const foot = () => page.textContent('.foot-count');

  const firstDraw = await timed("location.hash = '#/view/vms'", "document.querySelector('.table-panel tbody tr[data-row]')");
  assert.equal((await foot()).trim(), `${N} rows`);
  assert.ok(await page.locator('tbody tr[data-row]').count() < 150, 'only the rows in sight are drawn');

  // End on the first row: the last of all rows, drawn, focused and selected.
  await page.locator('tbody tr[data-row]').first().focus();
  const endMs = await timed(
    "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }))",
    `document.activeElement && document.activeElement.getAttribute('data-pos') === '${N - 1}' && document.activeElement.hasAttribute('data-row')`);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-row')), String(N - 1));
  await page.waitForSelector('.detail-panel .detail-section');
  assert.equal(await page.textContent('.detail-title'), nameOf(N - 1));
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.textContent('.detail-title'), nameOf(N - 2));
  await page.keyboard.press('Escape');

  // The middle by the scroll bar: the rows there can be picked, and the
  // cursor and details work from there.
  await page.$eval('.table-scroll', (el) => { el.scrollTop = el.scrollHeight / 2; });
  // Wait for the rows of the middle (the End above left the last rows drawn).
  await page.waitForFunction((n) => {
    const tr = document.querySelectorAll('tbody tr[data-row]')[25];
    const pos = tr ? Number(tr.getAttribute('data-pos')) : -1;
    return pos > n / 4 && pos < (3 * n) / 4;
  }, N);
  // Rows are redrawn as their windows arrive: the row is found again by its
  // number, not by its place among the rows drawn.
  const midRow = Number(await page.locator('tbody tr[data-row]').nth(25).getAttribute('data-row'));
  const mid = page.locator(`tbody tr[data-row="${midRow}"]`);
  await mid.click();
  await page.waitForSelector('.detail-panel .detail-section');
  assert.equal(await page.textContent('.detail-title'), nameOf(midRow));
  await mid.focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-row')), String(midRow + 1));
  assert.equal(await page.textContent('.detail-title'), nameOf(midRow + 1));
  await page.keyboard.press('PageDown');
  const paged = Number(await page.evaluate(() => document.activeElement.getAttribute('data-row')));
  assert.ok(paged > midRow + 5, 'a page down');
  await page.waitForSelector('.detail-panel .detail-section');
  assert.equal(await page.textContent('.detail-title'), nameOf(paged));
  await page.keyboard.press('Escape');

  // A filter by address finds a VM far down.
  const far = N - 17;
  const filterMs = await timed(
    `const input = document.getElementById('filter'); input.value = '${ip(far)}'; input.dispatchEvent(new Event('input', { bubbles: true }));`,
    "document.querySelector('.foot-count') && document.querySelector('.foot-count').textContent.includes('matches')");
  assert.equal((await foot()).trim(), `1 of ${N} rows matches`);
  assert.equal(await page.getAttribute('tbody tr[data-row]', 'data-row'), String(far));
  assert.equal(await page.textContent('tbody tr[data-row] td'), nameOf(far));
  assert.match(new URL(page.url()).hash, new RegExp('q=' + ip(far).replace(/\./g, '\\.')));

  // A sort, then a filter on the sorted view, both by the server.
  await page.fill('#filter', '');
  await page.waitForFunction(() => !document.querySelector('.foot-count').textContent.includes('match'));
  const sortMs = await timed("document.querySelector('th[data-col=\"0\"]').click()",
    "document.querySelector('th[data-col=\"0\"]').getAttribute('aria-sort') === 'ascending' && (document.querySelectorAll('tbody tr[data-row]')[1] || { textContent: '' }).textContent.startsWith('app-1-')");
  assert.equal(await page.textContent('tbody tr[data-row] td'), 'app-0-web');
  await page.locator('tbody tr[data-row]').first().focus();
  await page.keyboard.press('End');
  await page.waitForFunction((n) => document.activeElement.getAttribute('data-pos') === String(n - 1) && document.activeElement.hasAttribute('data-row'), N);
  // The names' numbers run through every value once: the last is N - 1.
  let lastI = 0;
  while ((lastI * 7919) % N !== N - 1) lastI++;
  assert.equal(await page.evaluate(() => document.activeElement.cells[0].textContent), nameOf(lastI));

  // Rows shown: the whole filtered and sorted view, not only what is drawn
  // (a bare number reads in GiB: 31 GiB and 32 GiB are 2 in 32 VMs).
  await page.fill('#filter', 'memory>=31 -off');
  await page.waitForFunction(() => document.querySelector('.foot-count').textContent.includes('match'));
  const matched = await matchingRows(page);
  assert.ok(matched > 10000 && matched < N / 16, 'matched: ' + matched);
  await page.click('button.csv-btn');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("Rows shown")')]);
  const lines = fs.readFileSync(await download.path(), 'utf8').replace(/^\uFEFF/, '').trim().split(/\r?\n/);
  assert.equal(lines.length, matched + 1);
  const drawnNames = await page.$$eval('tbody tr[data-row]', (trs) => trs.slice(0, 5).map((tr) => tr.cells[0].textContent));
  assert.deepEqual(lines.slice(1, 6).map((l) => l.split(',')[0]), drawnNames);

  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));

  // A scan loaded meanwhile: the next window is refused (412), and the view
  // is fetched again from the new report.
  page.allow(/status of 412/);
  assert.equal((await server.api('POST', '/api/import', fs.readFileSync(file, 'utf8'))).status, 200);
  await page.$eval('.table-scroll', (el) => { el.scrollTop = el.scrollHeight * 0.75; });
  await page.waitForSelector('.toast:has-text("The scan was updated, so this view was reloaded.")');
  await page.waitForFunction(() => /^\d+ of \d+ rows match$/.test((document.querySelector('.foot-count') || { textContent: '' }).textContent.trim()));
  assert.equal(await matchingRows(page), matched, 'the same filter on the new report');
  const figures = {
    rows: N,
    importMs,
    firstDrawMs: Math.round(firstDraw),
    endKeyMs: Math.round(endMs),
    filterMs: Math.round(filterMs),
    sortMs: Math.round(sortMs),
    heapMB: Math.round(heap / 1048576),
  };
  t.diagnostic(JSON.stringify(figures));
  console.log('table figures: ' + JSON.stringify(figures));
  assertClean(assert, page);
});
