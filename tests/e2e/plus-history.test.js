// Scan history in the Plus program: every opened scan file is kept; the
// History… page lists them newest first, charts their figures per source
// (each point leads to its scan), opens one, exports one and deletes one
// after a confirmation; readable in both themes and at 390 pixels.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { PLUS_BIN, assertClean, keptScans, newPage, openBrowser, scanFile, signIn, startServer, tmpDir } from './helpers.js';

const skip = fs.existsSync(PLUS_BIN) ? false : 'the Plus program is not built';
// The scans here carry fixed dates: the history keeps them whatever today is.
const KEEP_FIXED_DATES = ['-keep-days', '1000000'];

// A scan of vc-hist.example on a given day with n powered-on VMs.
function scanOn(day, n) {
  const inv = scanFile({
    server: 'vc-hist.example',
    vms: Array.from({ length: n }, (_, i) => ({ name: `vm-${i}`, powerState: 'poweredOn', vcpu: 2, memoryMb: 4096 })),
  });
  inv.source.collectedAt = `${day}T09:30:00Z`;
  return JSON.stringify(inv);
}

async function openHistory(page) {
  await page.click('button[aria-label="More"]');
  const item = page.locator('.menu-item:has-text("History…")');
  assert.equal(await item.locator('.menu-sub').textContent(), 'Scans kept on this computer');
  assert.equal(await item.locator('.plus-tag').count(), 0, 'the real action, not the placeholder');
  await item.click();
  await page.waitForSelector('dialog.history-dialog .history-table');
}

test('History…: three kept scans, their trend, open, export and delete', { skip }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN, extra: KEEP_FIXED_DATES });
  const browser = await openBrowser();
  const dir = tmpDir('km-history-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  for (const [day, n] of [['2026-09-01', 1], ['2026-11-01', 3], ['2026-10-01', 2]]) {
    const res = await server.api('POST', '/api/import', scanOn(day, n));
    assert.equal(res.status, 200, await res.text());
  }
  // The same file again is the same scan.
  assert.equal((await server.api('POST', '/api/import', scanOn('2026-10-01', 2))).status, 200);
  const list = await keptScans(server, 3);
  assert.deepEqual(list.scans.map((s) => s.figures.vms), [3, 2, 1], 'newest first, each once');

  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await openHistory(page);
  const rows = page.locator('.history-table tbody tr');
  assert.equal(await rows.count(), 3);
  assert.deepEqual(await rows.locator('td:nth-child(2)').allTextContents(),
    ['2026-11-01 09:30 UTC', '2026-10-01 09:30 UTC', '2026-09-01 09:30 UTC']);
  assert.deepEqual(await rows.first().locator('td').allTextContents(),
    ['vc-hist.example', '2026-11-01 09:30 UTC', 'Saved scan', '3', '0', '0', 'Complete', 'OpenExportDelete']);

  // One chart for the one source, a point per scan; a point leads to its scan.
  const chart = page.locator('.history-chart');
  assert.equal(await chart.count(), 1);
  assert.equal(await chart.locator('.history-dot').count(), 3);
  assert.equal(await chart.locator('svg').getAttribute('aria-label'), 'VMs of vc-hist.example, 3 scans, latest 3');
  await page.selectOption('#history-figure', 'vcpus');
  assert.equal(await page.locator('.history-chart svg').getAttribute('aria-label'), 'vCPUs of vc-hist.example, 3 scans, latest 6');
  await page.locator('.history-dot').first().dispatchEvent('click');
  const oldest = list.scans[2].id;
  assert.equal(await page.getAttribute('tr.history-picked', 'data-id'), String(oldest));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open');
  // By keyboard too: a point takes the focus, and Enter leads to its scan.
  const newest = page.locator('.history-dot').last();
  assert.equal(await newest.getAttribute('aria-label'), 'Scan of 2026-11-01 09:30 UTC: 6');
  await newest.focus();
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('tr.history-picked', 'data-id'), String(list.scans[0].id));

  // Both themes: the line and points stand out from the chart's ground.
  for (const theme of ['light', 'dark']) {
    await page.evaluate((th) => document.documentElement.setAttribute('data-theme', th), theme);
    const [stroke, ground] = await page.evaluate(() => [
      getComputedStyle(document.querySelector('.history-line')).stroke,
      getComputedStyle(document.querySelector('.history-chart')).backgroundColor,
    ]);
    assert.notEqual(stroke, ground, theme);
    assert.notEqual(stroke, 'none', theme);
  }

  // Export: the kept scan file, named like the core's own.
  const [download] = await Promise.all([page.waitForEvent('download'), rows.nth(1).locator('button:text-is("Export")').click()]);
  assert.match(download.suggestedFilename(), /^kestrelmark-vc-hist\.example-scan-\d{8}-\d{4}\.json$/);
  const saved = path.join(dir, download.suggestedFilename());
  await download.saveAs(saved);
  const file = JSON.parse(fs.readFileSync(saved, 'utf8'));
  assert.equal(file.source.server, 'vc-hist.example');
  assert.equal(file.vms.length, 2);

  // Delete asks first; Cancel keeps the scan.
  await rows.first().locator('button:text-is("Delete")').click();
  await page.waitForSelector('dialog.confirm h2:text-is("Delete this scan?")');
  await page.click('dialog.confirm button:text-is("Cancel")');
  assert.equal(await rows.count(), 3);
  await rows.first().locator('button:text-is("Delete")').click();
  await page.click('dialog.confirm button:text-is("Delete")');
  await page.waitForFunction(() => document.querySelectorAll('.history-table tbody tr').length === 2);
  assert.equal(await page.locator('.history-dot').count(), 2);
  assert.equal((await keptScans(server, 2)).scans.length, 2);

  // Open the oldest: it becomes the report on screen.
  await page.locator(`tr[data-id="${oldest}"] button:text-is("Open")`).click();
  await page.waitForSelector('dialog.history-dialog', { state: 'detached' });
  await page.waitForFunction(() => document.body.textContent.includes('2026-09-01'));
  const state = await (await server.api('GET', '/api/state')).json();
  assert.equal(state.source.collectedAt, '2026-09-01T09:30:00Z');
  assertClean(assert, page);
});

test('History… fits a 390-pixel screen', { skip }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN, extra: KEEP_FIXED_DATES });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  for (const [day, n] of [['2026-09-01', 1], ['2026-10-01', 2], ['2026-11-01', 3]])
    assert.equal((await server.api('POST', '/api/import', scanOn(day, n))).status, 200);
  await keptScans(server, 3);
  const page = await newPage(browser);
  await page.setViewportSize({ width: 390, height: 800 });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await openHistory(page);
  const fits = await page.evaluate(() => {
    const d = document.querySelector('dialog.history-dialog');
    const chart = document.querySelector('.history-chart').getBoundingClientRect();
    return d.getBoundingClientRect().width <= 390 && d.scrollWidth <= d.clientWidth + 1 && chart.right <= 390;
  });
  assert.ok(fits, 'the page and its chart fit the screen; the list scrolls on its own');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog.history-dialog', { state: 'detached' });
  assertClean(assert, page);
});

test('a damaged history database: one warning naming it, and scans still open', { skip }, async (t) => {
  const data = tmpDir('km-data-');
  const db = path.join(data, 'kestrelmark', 'history.db');
  fs.mkdirSync(path.dirname(db), { recursive: true });
  fs.writeFileSync(db, 'this is not a database '.repeat(200));
  process.env.XDG_DATA_HOME = data;
  let server;
  try {
    server = await startServer({ bin: PLUS_BIN, extra: KEEP_FIXED_DATES });
  } finally {
    delete process.env.XDG_DATA_HOME;
  }
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(data, { recursive: true, force: true }); });

  assert.equal((await server.api('POST', '/api/import', scanOn('2026-10-01', 2))).status, 200, 'the scan opens');
  const list = await (await server.api('GET', '/api/plus/history')).json();
  assert.equal(list.on, false);
  assert.equal(list.off, db + ': file is not a database');
  const warnings = server.stderr.split('\n').filter((l) => l.includes('scan history is off'));
  assert.equal(warnings.length, 1, server.stderr);
  assert.ok(warnings[0].includes(db), warnings[0]);

  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("History…")');
  await page.waitForSelector('.history-off');
  assert.equal(await page.textContent('.history-off'),
    `History is off: ${db}: file is not a database Scans still open as usual.`);
  assertClean(assert, page);
});
