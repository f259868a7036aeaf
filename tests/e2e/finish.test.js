// Fit and finish: the narrow-screen sidebar, printing, the detail panel's
// layout, the row highlight, the view badge and the keyboard shortcuts.
import test from 'node:test';
import assert from 'node:assert/strict';
import { assertClean, newPage, openBrowser, scanFile, signIn, startServer } from './helpers.js';

test('at 390 px the sidebar folds behind a menu button and the filter stays in sight', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser({ viewport: { width: 390, height: 800 } });
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await page.isVisible('.sidebar'), false);
  assert.equal(await page.isVisible('#filter'), true, 'the filter shows on the Overview too');
  const toggle = page.locator('.nav-toggle');
  assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
  await toggle.click();
  assert.equal(await page.isVisible('.sidebar'), true);
  assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
  await page.click('.nav-group-head:has-text("Compute")');
  await page.click('.nav-item:has-text("Virtual machines")');
  await page.waitForSelector('h1.view-title:has-text("Virtual machines")');
  assert.equal(await page.isVisible('.sidebar'), false, 'choosing a view folds the sidebar again');
  // A table row shows without scrolling.
  const top = await page.$eval('tbody tr[data-row]', (tr) => tr.getBoundingClientRect().top);
  assert.ok(top < 800, 'first row at ' + top);
  assertClean(assert, page);
});

test('printing a view prints every row of the filter with the head, and no sidebar or toolbar', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const vms = Array.from({ length: 700 }, (_, i) => ({ name: `vm-${i}${i % 7 ? '' : '-odd'}`, powerState: 'poweredOn', vcpu: 2, memoryMb: 4096 }));
  assert.equal((await server.api('POST', '/api/import', JSON.stringify(scanFile({ vms })))).status, 200);
  const page = await newPage(browser);
  await signIn(page, server, '#/view/vms?q=-odd');
  await page.waitForSelector('tbody tr[data-row]');
  // On screen only the rows in sight are drawn; on paper every one.
  assert.ok(await page.locator('tbody tr[data-row]').count() < 100);
  await page.emulateMedia({ media: 'print' });
  await page.waitForFunction(() => document.querySelectorAll('tbody tr[data-row]').length === 600);
  for (const sel of ['.sidebar', '.topbar', '.footer', '.table-foot', '.view-tools']) assert.equal(await page.isVisible(sel), false, sel);
  for (const sel of ['h1.view-title', 'thead th', '.view-desc']) assert.equal(await page.isVisible(sel), true, sel);
  const scroll = await page.$eval('.table-scroll', (el) => [getComputedStyle(el).overflowY, getComputedStyle(el).maxHeight]);
  assert.deepEqual(scroll, ['visible', 'none']);
  await page.emulateMedia({ media: 'screen' });
  await page.waitForFunction(() => document.querySelectorAll('tbody tr[data-row]').length < 100);

  // The Overview prints its panels one per page.
  await page.evaluate(() => { location.hash = '#/overview'; });
  await page.waitForSelector('.overview .panel');
  await page.emulateMedia({ media: 'print' });
  const breaks = await page.$$eval('.overview .panel', (ps) => ps.map((p) => getComputedStyle(p).breakAfter));
  assert.ok(breaks.length > 3 && breaks.every((b) => b === 'page'), breaks.join());
  assertClean(assert, page);
});

test('details: one key width, whole names, the highlight leaves with them; the badge names the tab; "/" and "?"', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server, '#/view/vms');
  await page.waitForSelector('tbody tr[data-row]');
  assert.equal(await page.textContent('.tab-badge'), 'tab vInfo');

  await page.click('tbody tr[data-row="0"]');
  await page.waitForSelector('.detail-panel .detail-section + .detail-section');
  const widths = await page.$$eval('.detail-panel .fields dt', (dts) => [...new Set(dts.map((d) => Math.round(d.getBoundingClientRect().width)))]);
  assert.equal(widths.length, 1, 'key columns ' + widths.join(', '));
  // A host name is never broken inside a word.
  const broken = await page.$$eval('.detail-panel .fields dd', (dds) => dds.filter((dd) => {
    const text = dd.textContent;
    // Names without a hyphen have no place to break (a hyphen is one).
    if (!/^[\w.]+$/.test(text) || text.length > 40) return false;
    const r = document.createRange();
    r.selectNodeContents(dd);
    return r.getClientRects().length > 1;
  }).map((dd) => dd.textContent));
  assert.deepEqual(broken, []);
  assert.equal(await page.getAttribute('tbody tr[data-row="0"]', 'class'), 'selected');
  await page.click('.detail-panel button[aria-label="Close details"]');
  assert.equal(await page.locator('tbody tr.selected').count(), 0);
  await page.click('tbody tr[data-row="1"]');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('tbody tr.selected').count(), 0);

  // "/" goes to the filter; "?" lists the shortcuts; Escape closes the list.
  await page.locator('main').focus();
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');
  await page.keyboard.type('?');
  assert.equal(await page.inputValue('#filter'), '?', 'inside the filter "?" is typed');
  await page.fill('#filter', '');
  await page.locator('main').focus();
  await page.keyboard.press('?');
  await page.waitForSelector('dialog[open] h2:text-is("Keyboard shortcuts")');
  await page.keyboard.press('Escape');
  await page.waitForSelector('dialog[open]', { state: 'detached' });
  assertClean(assert, page);
});
