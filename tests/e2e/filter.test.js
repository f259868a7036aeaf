// The table filter on the demo, the filter and sort in the address, the
// rows-shown CSV and sorting on several columns, in a real browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { assertClean, matchingRows, newPage, openBrowser, shownRows, signIn, startServer } from './helpers.js';

async function typeFilter(page, text) {
  await page.fill('#filter', text);
  await page.waitForFunction((q) => new URLSearchParams(location.hash.split('?')[1] || '').get('q') === q || (!q && !location.hash.includes('q=')), text);
  await page.waitForTimeout(50);
}

// csvRecords reads a CSV file (quoted fields may hold commas, quotes and
// line breaks) into records of fields.
function csvRecords(text) {
  const src = text.replace(/^\uFEFF/, '');
  const out = [];
  let rec = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < src.length; i++) {
    const c = src[i];
    if (quoted) {
      if (c === '"' && src[i + 1] === '"') { field += '"'; i++; } else if (c === '"') quoted = false; else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { rec.push(field); field = ''; } else if (c === '\n' || c === '\r') {
      if (c === '\r' && src[i + 1] === '\n') i++;
      rec.push(field);
      out.push(rec);
      rec = [];
      field = '';
    } else field += c;
  }
  if (field || rec.length) out.push([...rec, field]);
  return out;
}

const matching = matchingRows;

test('each filter form finds the rows it should on the demo', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server, '#/view/vms');
  await page.waitForSelector('tbody tr[data-row]');
  const cases = [
    ['vms', 'windows prod', 10],
    ['vms', 'windows prod-b', 7],
    ['vms', '"windows prod"', 0],
    ['vms', '"Windows Server 2022"', 8],
    ['vms', 'cluster:prod-a', 20],
    ['vms', 'CLUSTER:Prod-A', 20],
    ['vms', 'clu:prod-a', 20],
    ['vms', 'tools:"not running"', 1],
    ['vms', 'vcpu>=8', 15],
    ['vms', 'vcpu<=4', 31],
    ['vms', 'vcpu<4', 12],
    ['vms', 'memory>=32GiB', 16],
    ['vms', '"in use">100GiB', 15],
    // Bare numbers read in the unit the cells show (GiB); a typed unit wins.
    ['vms', 'memory>=32', 16],
    ['vms', 'memory>=32768MiB', 16],
    ['vms', '"in use">100', 15],
    ['vms', '-windows', 34],
    ['vms', 'host:esx01 -off', 4],
    ['vms', '10.10.110.20', 1],
    ['vms', 'web-prod-01.northwind.example', 1],
    ['vms', 'fe80::250:56ff:fea1:0', 1],
    ['vms', 'nosuchcolumn:x', 0],
    ['datastores', 'free%<15', 2],
    ['datastores', 'free%<15 -ssd-01', 1],
    ['snapshots', 'age>30d', 3],
    ['snapshots', 'age>5w', 2],
  ];
  let shown = 'vms';
  for (const [view, q, want] of cases) {
    if (view !== shown) {
      await page.evaluate((v) => { location.hash = '#/view/' + v; }, view);
      await page.waitForFunction((v) => location.hash === '#/view/' + v && document.querySelector('tbody tr[data-row]'), view);
      shown = view;
    }
    await typeFilter(page, q);
    assert.equal(await matching(page), want, view + ': ' + q);
  }
  // The syntax is one click away.
  await page.click('.filter-help-btn');
  await page.waitForSelector('.filter-pop:not([hidden]) >> text=free%<15');
  await page.keyboard.press('Escape');
  await page.waitForSelector('.filter-pop[hidden]', { state: 'attached' });
  assertClean(assert, page);
});

test('filter and sort live in the address: Back and reloads keep them; a finding opens its rows', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server, '#/view/vms');
  await page.waitForSelector('tbody tr[data-row]');
  await typeFilter(page, 'windows prod');
  await page.click('th[data-col="5"]');
  await page.click('th[data-col="5"]');
  await page.waitForFunction(() => location.hash.includes('sort=-Memory'));
  const firstRows = () => page.$$eval('tbody tr[data-row]', (trs) => trs.map((tr) => tr.getAttribute('data-row')));
  const before = await firstRows();

  await page.evaluate(() => { location.hash = '#/view/hosts'; });
  await page.waitForSelector('h1.view-title:has-text("ESXi hosts")');
  assert.equal(await page.inputValue('#filter'), '');
  await page.goBack();
  await page.waitForSelector('h1.view-title:has-text("Virtual machines")');
  assert.equal(await page.inputValue('#filter'), 'windows prod');
  assert.equal(await page.getAttribute('th[data-col="5"]', 'aria-sort'), 'descending');
  assert.deepEqual(await firstRows(), before);

  await page.reload();
  await page.waitForSelector('h1.view-title:has-text("Virtual machines")');
  await page.waitForSelector('tbody tr[data-row]');
  assert.equal(await page.inputValue('#filter'), 'windows prod');
  assert.deepEqual(await firstRows(), before);

  // The attention entry for old snapshots opens them filtered, oldest first.
  await page.evaluate(() => { location.hash = '#/overview'; });
  await page.click('.att-item:has-text("older than 30 days")');
  await page.waitForSelector('h1.view-title:has-text("Snapshots")');
  await page.waitForSelector('tbody tr[data-row]');
  assert.equal(await page.inputValue('#filter'), 'age>30d');
  assert.equal(await matching(page), 3);
  assert.equal(await page.getAttribute('th[data-col="3"]', 'aria-sort'), 'descending');

  // A finding's details lead to the rows behind it.
  await page.evaluate(() => { location.hash = '#/view/health'; });
  await page.waitForSelector('h1.view-title:has-text("Health")');
  await typeFilter(page, 'suggested:"plan capacity"');
  const object = await page.$eval('tbody tr[data-row] td:nth-child(2)', (td) => td.textContent);
  await page.click('tbody tr[data-row]');
  await page.click('.detail-link button');
  await page.waitForSelector('h1.view-title:has-text("Datastores")');
  await page.waitForSelector('tbody tr[data-row]');
  assert.match(await page.inputValue('#filter'), new RegExp('^Name:"' + object + '"'));
  assert.equal(await matching(page), 1);
  assert.equal(await page.$eval('tbody tr[data-row] td', (td) => td.textContent), object);
  assertClean(assert, page);
});

test('the rows-shown CSV holds exactly the filtered, sorted rows; Shift+click adds sort keys', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server, '#/view/vms');
  await page.waitForSelector('tbody tr[data-row]');

  // Cluster ascending, then memory descending within it.
  await page.click('th[data-col="2"]');
  await page.click('th[data-col="5"]', { modifiers: ['Shift'] });
  await page.click('th[data-col="5"]', { modifiers: ['Shift'] });
  assert.equal(await page.textContent('th[data-col="2"] .sort-rank'), '1');
  assert.equal(await page.textContent('th[data-col="5"] .sort-rank'), '2');
  assert.equal(await page.getAttribute('th[data-col="5"]', 'aria-sort'), 'descending');
  await typeFilter(page, 'prod');

  const view = await (await server.api('GET', '/api/views/vms')).json();
  const shown = await page.$$eval('tbody tr[data-row]', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  for (let k = 1; k < shown.length; k++) {
    const [a, b] = [view.rows.find((r) => r.cells[0].t === shown[k - 1][0]), view.rows.find((r) => r.cells[0].t === shown[k][0])];
    const c = a.cells[2].t.localeCompare(b.cells[2].t);
    assert.ok(c < 0 || (c === 0 && a.cells[5].n >= b.cells[5].n), 'sorted by cluster, then memory descending');
  }

  // All rows is the unchanged export, every row in the server's order.
  await page.click('button.csv-btn');
  const [all] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("All rows")')]);
  assert.match(all.suggestedFilename(), /^kestrelmark-.*-vms-\d{8}-\d{4}\.csv$/);
  const everything = csvRecords(fs.readFileSync(await all.path(), 'utf8'));
  // Every row with the view's own columns (those shown only when picked stay out).
  const own = view.columns.slice(0, view.columns.length - (view.optional || 0));
  assert.equal(view.optional, 6);
  assert.deepEqual(everything[0], own);
  assert.equal(everything.length, view.rows.length + 1);

  // Rows shown: the same records, only the rows of the filter in the order
  // on screen, and only the columns shown.
  await page.click('button.col-btn');
  await page.uncheck('.col-pop input[data-col="3"]');
  await page.keyboard.press('Escape');
  const order = await shownRows(page);
  assert.equal(await matching(page), order.length, 'every matching row is in the table');
  await page.click('button.csv-btn');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("Rows shown")')]);
  assert.match(download.suggestedFilename(), /^kestrelmark-.*-vms-shown-\d{8}-\d{4}\.csv$/);
  const records = csvRecords(fs.readFileSync(await download.path(), 'utf8'));
  const keep = (rec) => rec.filter((_, j) => j !== 3);
  assert.deepEqual(records, [keep(own), ...order.map((i) => keep(everything[i + 1]))]);
  assertClean(assert, page);
});
