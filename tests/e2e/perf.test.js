// Measures the table on a view of 200,000 rows: the first draw, a sort and a
// filter, in a real browser. The figures are printed, never judged: a
// benchmark is not a test.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { assertClean, newPage, openBrowser, scanFile, signIn, startServer, tmpDir } from './helpers.js';

const N = 200000;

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
      name: `app-${(i * 7919) % N}-${['web', 'db', 'cache'][i % 3]}`,
      powerState: i % 11 ? 'poweredOn' : 'poweredOff',
      cluster: 'C' + (i % 10), host: `esx-${i % 200}.big.example`,
      vcpu: 1 + (i % 16), memoryMb: 1024 * (1 + (i % 32)),
      provisionedBytes: 1e9 * (1 + (i % 500)), usedBytes: 1e9 * (i % 400),
      guestOs: os[i % 3],
    };
    chunk += (i ? ',' : '') + JSON.stringify(vm);
    if (chunk.length > 1 << 20) { fs.writeSync(fd, chunk); chunk = ''; }
  }
  fs.writeSync(fd, chunk + head.slice(cut));
  fs.closeSync(fd);
}

test(`a view of ${N} rows: first draw, sort and filter`, { timeout: 300000 }, async (t) => {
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

  // First draw: from the route change to the drawn table (fetch, parse,
  // search texts and 500 rows).
  const firstDraw = await page.evaluate(() => new Promise((resolve) => {
    const start = performance.now();
    const obs = new MutationObserver(() => {
      if (document.querySelector('.table-panel tbody tr[data-row]')) {
        obs.disconnect();
        resolve(performance.now() - start);
      }
    });
    obs.observe(document.getElementById('main'), { childList: true, subtree: true });
    location.hash = '#/view/vms';
  }));
  assert.equal((await page.textContent('.foot-count')).trim(), `Showing 500 of ${N} rows`);

  // Drawing the cached view again, without the fetch.
  await page.click('.nav-overview');
  await page.waitForSelector('h1:text-is("Overview")');
  const cachedDraw = await page.evaluate(() => new Promise((resolve) => {
    const start = performance.now();
    const obs = new MutationObserver(() => {
      if (document.querySelector('.table-panel tbody tr[data-row]')) {
        obs.disconnect();
        resolve(performance.now() - start);
      }
    });
    obs.observe(document.getElementById('main'), { childList: true, subtree: true });
    location.hash = '#/view/vms';
  }));

  // A sort runs inside the click handler, so the click's duration is the sort
  // and the redraw.
  const sortMs = (col) => page.evaluate((c) => {
    const th = document.querySelector(`th[data-col="${c}"]`);
    const start = performance.now();
    th.click();
    return performance.now() - start;
  }, col);
  const sortTextAsc = await sortMs(0);
  assert.equal(await page.getAttribute('th[data-col="0"]', 'aria-sort'), 'ascending');
  assert.equal(await page.textContent('tbody tr[data-row] td'), 'app-0-web');
  const sortTextDesc = await sortMs(0);
  await sortMs(0);
  const sortNumber = await sortMs(4);

  // A filter: the work after the 150 ms typing pause.
  const filterMs = await page.evaluate(() => new Promise((resolve) => {
    const input = document.getElementById('filter');
    const foot = () => document.querySelector('.foot-count').textContent;
    const before = foot();
    let start = 0;
    const obs = new MutationObserver(() => {
      if (foot() !== before) {
        obs.disconnect();
        resolve(performance.now() - start);
      }
    });
    obs.observe(document.querySelector('.table-panel'), { childList: true, subtree: true, characterData: true });
    input.value = 'app-12';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    start = performance.now() + 150;
  }));
  const footText = (await page.textContent('.foot-count')).trim();
  assert.match(footText, new RegExp(`^Showing 500 of \\d+ matching \\(${N} total\\) rows$`));

  const figures = {
    rows: N,
    importMs,
    firstDrawMs: Math.round(firstDraw),
    cachedDrawMs: Math.round(cachedDraw),
    sortTextAscMs: Math.round(sortTextAsc),
    sortTextDescMs: Math.round(sortTextDesc),
    sortNumberMs: Math.round(sortNumber),
    filterMs: Math.round(filterMs),
  };
  t.diagnostic(JSON.stringify(figures));
  console.log('table figures: ' + JSON.stringify(figures));
  assertClean(assert, page);
});
