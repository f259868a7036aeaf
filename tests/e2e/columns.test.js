// Columns: the chooser and where it keeps its choice, the frozen first
// column, number cells and pills, in a real browser.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { execFileSync } from 'node:child_process';
import { assertClean, newPage, openBrowser, signIn, startServer } from './helpers.js';

const headers = (page) => page.$$eval('thead th', (ths) => ths.map((th) => th.querySelector('.th-inner span').textContent));

for (const noConfig of [false, true]) {
  test(`the column chooser hides and shows columns in order and survives a reload (${noConfig ? 'browser' : 'server'} keeps it)`, async (t) => {
    const server = await startServer({ demo: true, noConfig });
    const browser = await openBrowser();
    t.after(async () => { await browser.close(); await server.stop(); });
    const page = await newPage(browser);
    await signIn(page, server, '#/view/vms');
    await page.waitForSelector('tbody tr[data-row]');
    const all = await headers(page);
    await page.click('button.col-btn');
    await page.uncheck('.col-pop input[data-col="3"]');
    await page.uncheck('.col-pop input[data-col="7"]');
    await page.check('.col-pop input[data-col="3"]');
    await page.uncheck('.col-pop input[data-col="1"]');
    const want = all.filter((_, j) => j !== 1 && j !== 7);
    assert.deepEqual(await headers(page), want);
    assert.equal(await page.$$eval('tbody tr[data-row]:first-child td', (tds) => tds.length), want.length);

    // The rows-shown CSV has the columns shown.
    await page.keyboard.press('Escape');
    await page.click('button.csv-btn');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("Rows shown")')]);
    const head = fs.readFileSync(await download.path(), 'utf8').replace(/^\uFEFF/, '').split('\n')[0];
    assert.equal(head, want.join(','));

    await page.reload();
    await page.waitForSelector('tbody tr[data-row]');
    assert.deepEqual(await headers(page), want);
    if (!noConfig) {
      const prefs = await (await server.api('GET', '/api/prefs')).json();
      assert.deepEqual(prefs.columns, { vms: [all[1], all[7]] });
    }
    // Another view keeps all of its columns; the last one shown cannot go.
    await page.evaluate(() => { location.hash = '#/view/source'; });
    await page.waitForSelector('h1.view-title:has-text("Source")');
    await page.click('button.col-btn');
    await page.uncheck('.col-pop input[data-col="1"]');
    assert.equal(await page.isDisabled('.col-pop input[data-col="0"]'), true);
    assertClean(assert, page);
  });
}

test('the VMs view offers the columns a CMDB is reconciled with, hidden until picked, then in the rows-shown CSV and the workbook', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server, '#/view/vms');
  await page.waitForSelector('tbody tr[data-row]');
  const own = ['Name', 'Power', 'Cluster', 'Host', 'vCPU', 'Memory', 'Provisioned', 'In use', 'Guest OS', 'Tools'];
  const extra = ['IP addresses', 'DNS name', 'Folder', 'Datastores', 'HW version', 'Instance UUID'];
  assert.deepEqual(await headers(page), own);
  await page.click('button.col-btn');
  const choices = await page.$$eval('.col-pop label', (ls) => ls.map((l) => [l.textContent, l.querySelector('input').checked]));
  assert.deepEqual(choices, [...own.map((c) => [c, true]), ...extra.map((c) => [c, false])]);
  await page.check('.col-pop input[data-col="10"]');
  await page.check('.col-pop input[data-col="15"]');
  assert.deepEqual(await headers(page), [...own, 'IP addresses', 'Instance UUID']);
  const prefs = await (await server.api('GET', '/api/prefs')).json();
  assert.deepEqual(prefs.columns, { vms: ['+IP addresses', '+Instance UUID'] });

  // The rows-shown CSV has them; the full CSV keeps the view's own ten.
  await page.keyboard.press('Escape');
  await page.click('button.csv-btn');
  const [shown] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("Rows shown")')]);
  const firstLine = async (d) => fs.readFileSync(await d.path(), 'utf8').replace(/^\uFEFF/, '').split('\n')[0];
  assert.equal(await firstLine(shown), [...own, 'IP addresses', 'Instance UUID'].join(','));
  await page.click('button.csv-btn');
  const [full] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("All rows")')]);
  assert.equal(await firstLine(full), own.join(','));

  // The workbook's VMs sheet holds the two shown, not the other four.
  const [book] = await Promise.all([page.waitForEvent('download'), page.click('button.split-main:has-text("Export to Excel")')]);
  const sheet = execFileSync('python3', ['-c',
    'import sys,zipfile; print(zipfile.ZipFile(sys.argv[1]).read("xl/worksheets/sheet1.xml").decode())', await book.path()], { encoding: 'utf8' });
  assert.ok(sheet.includes('IP addresses') && sheet.includes('Instance UUID'));
  assert.ok(!sheet.includes('DNS name') && !sheet.includes('HW version'));

  // Hidden again, they leave the table.
  await page.click('button.col-btn');
  await page.uncheck('.col-pop input[data-col="10"]');
  await page.uncheck('.col-pop input[data-col="15"]');
  assert.deepEqual(await headers(page), own);
  assertClean(assert, page);
});

test('the first column stays while scrolling sideways; numbers align right with grouped digits; pills are whole', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser({ viewport: { width: 760, height: 800 } });
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server, '#/view/hosts');
  await page.waitForSelector('tbody tr[data-row]');
  // Scrolling redraws the rows in sight, so each cell is found and read in
  // one step ($eval finds first and reads later, when it may be gone).
  const firstLeft = () => page.evaluate(() =>
    Math.round(document.querySelector('tbody tr[data-row] td').getBoundingClientRect().left));
  const before = await firstLeft();
  await page.$eval('.table-scroll', (el) => { el.scrollLeft = 400; });
  assert.equal(await firstLeft(), before, 'the name column does not move');
  const cores = await page.evaluate(() => {
    const td = document.querySelector('tbody tr[data-row] td:nth-child(5)');
    return [td.className, getComputedStyle(td).textAlign];
  });
  assert.deepEqual(cores, ['num', 'right']);
  const name = await page.evaluate(() => getComputedStyle(document.querySelector('tbody tr[data-row] td')).textAlign);
  assert.equal(name, 'left');
  // Every pill fits inside its cell.
  const clipped = await page.$$eval('td .pill', (ps) => ps.filter((p) => {
    const a = p.getBoundingClientRect();
    const b = p.closest('td').getBoundingClientRect();
    return a.left < b.left - 0.5 || a.right > b.right + 0.5;
  }).length);
  assert.equal(clipped, 0);
  assertClean(assert, page);
});

// Number cells group their digits in the reader's locale; texts that only
// look like numbers (builds, versions) and dates stay as the server wrote them.
for (const [locale, usage, mtu] of [['en-US', '1,096 MHz', '1,500'], ['de-DE', '1.096 MHz', '1.500']]) {
  test(`digit grouping in ${locale}, number cells only`, async (t) => {
    const server = await startServer({ demo: true });
    const browser = await openBrowser({ locale });
    t.after(async () => { await browser.close(); await server.stop(); });
    const page = await newPage(browser);
    await signIn(page, server);
    await page.waitForSelector('h1:text-is("Overview")');
    const cases = [
      ['cpu', 'Usage', '1096 MHz', usage],
      ['cpu', 'Limit', '2000 MHz', '2000 MHz'],
      ['vswitch', 'MTU', '1500', mtu],
      ['tools', 'Version', '12389', '12389'],
      ['builds', 'Build', '24022510', '24022510'],
      // The demo dates its snapshots back from today: any date cell will do.
      ['snapshots', 'Created', /^\d{4}-\d{2}-\d{2}/, null],
    ];
    for (const [id, column, text, wanted] of cases) {
      const view = await (await server.api('GET', '/api/views/' + id)).json();
      const j = view.columns.indexOf(column);
      const matches = (t) => (typeof text === 'string' ? t.startsWith(text) : text.test(t));
      const i = view.rows.findIndex((r) => r.cells[j] && matches(r.cells[j].t));
      const want = wanted ?? (i >= 0 ? view.rows[i].cells[j].t.match(text)[0] : '');
      assert.ok(j >= 0 && i >= 0, id + ' ' + column + ' ' + text);
      await page.evaluate((v) => { location.hash = '#/view/' + v; }, id);
      await page.waitForSelector(`h1.view-title:has-text("${view.label}")`);
      // A view with a lead column shows it first.
      const lead = view.lead ? 1 : 0;
      const td = page.locator(`tbody tr[data-row="${i}"] td`).nth(j + lead);
      assert.equal((await td.textContent()).slice(0, want.length), want, `${id} ${column}: ${text}`);
    }
    assertClean(assert, page);
  });
}
