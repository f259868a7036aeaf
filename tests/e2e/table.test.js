import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { assertClean, newPage, openBrowser, scanFile, signIn, startServer, tmpDir, writeJSON } from './helpers.js';

const HOSTILE = '<img src=x onerror=alert(1)><script>alert("pwned")</script>';

function estate() {
  const vms = [{ name: HOSTILE, powerState: 'poweredOn', host: 'esx-1', vcpu: 2, memoryMb: 4096, annotation: '<b>bold</b>' }];
  for (let i = 1; i <= 1250; i++) {
    vms.push({ name: 'vm-' + i, powerState: i % 10 ? 'poweredOn' : 'poweredOff', host: 'esx-' + (i % 4), vcpu: (i % 8) + 1, memoryMb: 2048 });
  }
  return scanFile({ vms, hosts: [0, 1, 2, 3].map((i) => ({ name: 'esx-' + i })) });
}

async function foot(page) {
  return (await page.textContent('.foot-count')).trim();
}

test('a table view: import, scrolling, filter, sort, hostile names, details and keyboard', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  const dir = tmpDir('km-scan-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const file = writeJSON(dir, 'estate.json', estate());

  const page = await newPage(browser);
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  await page.setInputFiles('input[type=file]', file);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.match(await page.textContent('.source-box'), /Saved scan · 2026-03-01 14:05 UTC/);
  assert.match(await page.textContent('.source-box'), /Ages as of this scan/);

  // Sidebar by keyboard: the finder opens the matching group.
  await page.fill('.nav-find', 'vinfo');
  await page.click('.nav-item:has-text("Virtual machines")');
  await page.waitForSelector('h1.view-title:has-text("Virtual machines")');
  assert.equal(new URL(page.url()).hash, '#/view/vms');
  assert.equal(await foot(page), '1251 rows');
  // Only the rows in sight are drawn, in a scroll area as tall as all of them.
  const drawn = await page.locator('tbody tr[data-row]').count();
  assert.ok(drawn > 5 && drawn < 120, 'rows drawn: ' + drawn);
  assert.equal(await page.locator('button:has-text("more")').count(), 0);
  const heights = await page.$eval('.table-scroll', (el) => [el.scrollHeight, el.querySelector('tbody tr[data-row]').getBoundingClientRect().height]);
  assert.ok(heights[0] >= 1251 * heights[1], 'as tall as every row');

  // The keyboard's row cursor: End reaches the last row, Page Up moves a
  // page, Home the first row again; each selects its row.
  const focused = () => page.evaluate(() => [document.activeElement.getAttribute('data-pos'), document.activeElement.getAttribute('data-row')]);
  await page.locator('tbody tr[data-row]').first().focus();
  await page.keyboard.press('End');
  assert.deepEqual(await focused(), ['1250', '1250']);
  assert.equal(await page.textContent('.detail-title'), 'vm-1250');
  await page.keyboard.press('PageUp');
  const up = Number((await focused())[0]);
  assert.ok(up > 1200 && up < 1250, 'a page up: ' + up);
  await page.keyboard.press('ArrowUp');
  assert.equal(Number((await focused())[0]), up - 1);
  await page.keyboard.press('Home');
  assert.deepEqual(await focused(), ['0', '0']);
  await page.keyboard.press('PageDown');
  assert.ok(Number((await focused())[0]) > 5);
  await page.keyboard.press('Escape');

  // The scroll bar reaches the end too.
  await page.$eval('.table-scroll', (el) => { el.scrollTop = el.scrollHeight; });
  await page.waitForSelector('tbody tr[data-row="1250"]');
  await page.$eval('.table-scroll', (el) => { el.scrollTop = 0; });
  await page.waitForSelector('tbody tr[data-row="0"]');

  // Filter after a typing pause; the live region announces the count.
  await page.fill('#filter', 'VM-1');
  await page.waitForFunction(() => document.querySelector('.foot-count').textContent.includes('match'));
  assert.equal(await foot(page), '362 of 1251 rows match');
  assert.equal(await page.textContent('[aria-live="polite"]'), '362 rows match');
  await page.fill('#filter', 'no-such-vm');
  await page.waitForSelector('td:text-is("No rows match “no-such-vm”.")');
  await page.fill('#filter', '');
  await page.waitForFunction(() => !document.querySelector('.foot-count').textContent.includes('match'));

  // Sort: ascending, descending (numeric runs: vm-1250 after vm-999), off.
  const firstName = () => page.textContent('tbody tr[data-row] td');
  const nameHeader = page.locator('th[data-col="0"]');
  await nameHeader.click();
  assert.equal(await nameHeader.getAttribute('aria-sort'), 'ascending');
  assert.equal(await firstName(), HOSTILE);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-col')), '0');
  await nameHeader.click();
  assert.equal(await nameHeader.getAttribute('aria-sort'), 'descending');
  assert.equal(await firstName(), 'vm-1250');
  await page.keyboard.press('Enter');
  assert.equal(await nameHeader.getAttribute('aria-sort'), 'none');
  assert.equal(await firstName(), HOSTILE, 'server order again');
  // Numbers sort by value.
  await page.locator('th[data-col="4"]').click();
  assert.equal(await page.textContent('tbody tr[data-row] td:nth-child(5)'), '1');

  // The hostile name is text only: no element was made from it.
  await page.locator('th[data-col="4"]').click();
  await page.locator('th[data-col="4"]').click();
  assert.equal(await page.locator('table img, table script, table b').count(), 0);
  assert.equal(await page.locator(`td:text-is(${JSON.stringify(HOSTILE)})`).count(), 1);

  // Row details by mouse, then by keyboard.
  await page.locator('tbody tr[data-row]').first().click();
  await page.waitForSelector('.detail-panel .detail-section');
  assert.equal(await page.textContent('.detail-title'), HOSTILE);
  assert.equal(await page.locator('.detail-panel img, .detail-panel b').count(), 0);
  await page.locator('tbody tr[data-row]').first().focus();
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-row')), '1');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.classList.contains('detail-title'));
  assert.equal(await page.textContent('.detail-title'), 'vm-1');
  await page.waitForSelector('.detail-panel .detail-section');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.detail-panel').isHidden(), true);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-row')), '1');
  assert.equal(await page.locator('tbody tr[tabindex="0"]').count(), 1, 'exactly one row in the tab order');

  // Skip link moves the focus to the main area without changing the route.
  await page.keyboard.press('Shift+Tab');
  await page.focus('.skip');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'main');
  assert.equal(new URL(page.url()).hash, '#/view/vms');

  assert.deepEqual(dialogs, []);
  assertClean(assert, page);
});

test('deep links, unknown views and CSV export', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await page.goto(server.base + '#token=' + server.token);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.evaluate(() => { location.hash = '#/view/health'; });
  await page.reload();
  await page.waitForSelector('h1.view-title:has-text("Health checks")');
  assert.equal(await page.getAttribute('.nav-item.active', 'aria-current'), 'page');
  await page.evaluate(() => { location.hash = '#/view/nothing'; });
  await page.waitForSelector('h1:text-is("View not found")');
  // No view is current, so the Overview entry is the one lit.
  assert.deepEqual(await page.$$eval('.nav-item.active', (els) => els.map((e) => e.textContent)), ['Overview']);
  await page.click('a:text-is("Back to Overview")');
  await page.waitForSelector('h1:text-is("Overview")');
  await page.evaluate(() => { location.hash = '#/view/Hosts'; });
  await page.reload();
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(new URL(page.url()).hash, '#/overview');
  assertClean(assert, page);

  // The report is replaced behind the page's back: opening a row gets 412,
  // the cache is emptied and the view is fetched again.
  page.allow(/status of 412/);
  await page.evaluate(() => { location.hash = '#/view/hosts'; });
  await page.waitForSelector('h1.view-title:has-text("ESXi hosts")');
  const viewLoads = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/views/hosts')) viewLoads.push(r.url()); });
  const demo = await server.api('POST', '/api/demo');
  assert.equal(demo.status, 200);
  await page.locator('tbody tr[data-row]').first().click();
  await page.waitForSelector('.toast:has-text("The scan was updated, so this view was reloaded.")');
  await page.waitForSelector('h1.view-title:has-text("ESXi hosts")');
  await page.waitForFunction(() => document.querySelectorAll('tbody tr[data-row]').length > 0);
  assert.equal(viewLoads.length, 1);
  await page.locator('tbody tr[data-row]').first().click();
  await page.waitForSelector('.detail-panel .detail-section');

  const probe = await server.api('GET', '/api/export/csv/vms');
  await probe.arrayBuffer();
  if (probe.status === 404) {
    t.skip('CSV export is not served by this build (GET /api/export/csv/vms answers 404)');
    return;
  }
  await page.evaluate(() => { location.hash = '#/view/vms'; });
  await page.waitForSelector('h1.view-title:has-text("Virtual machines")');
  await page.click('button:has-text("Export CSV")');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("All rows")')]);
  assert.match(download.suggestedFilename(), /^kestrelmark-vcsa01\.northwind\.example-vms-\d{8}-\d{4}\.csv$/);
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.match(text, /Name/);
  assertClean(assert, page);
});

test('narrow screens: a row picked by click or Enter reveals its details, the arrow keys leave the page in place', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser({ viewport: { width: 600, height: 800 } });
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server, '#/view/vms');
  await page.waitForSelector('tbody tr[data-row="3"]');
  const panelTop = () => page.$eval('.detail-panel', (p) => Math.round(p.getBoundingClientRect().top));
  const rowInView = (i) => page.$eval(`tr[data-row="${i}"]`, (r) => {
    const b = r.getBoundingClientRect();
    return b.top >= 0 && b.bottom <= innerHeight;
  });

  // Arrow keys: the details of the reached row load, the page stays put.
  await page.focus('tbody tr[data-row="0"]');
  await page.keyboard.press('ArrowDown');
  await page.waitForSelector('.detail-panel .detail-section');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await rowInView(1), true, 'the row reached with the arrow key stays in view');

  // Enter picks the row: its panel comes into view.
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.classList.contains('detail-title'));
  await page.waitForSelector('.detail-panel .detail-section');
  assert.ok(Math.abs(await panelTop()) < 50, 'the details are scrolled into view after Enter');

  // A click picks the row too.
  await page.evaluate(() => scrollTo(0, 0));
  await page.click('tbody tr[data-row="3"]');
  await page.waitForFunction(() => document.querySelector('.detail-title').textContent !== '');
  await page.waitForSelector('.detail-panel .detail-section');
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(Math.abs(await panelTop()) < 50, 'the details are scrolled into view after a click');
  assertClean(assert, page);
});
