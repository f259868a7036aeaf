import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { assertClean, newPage, openBrowser, scanFile, signIn, startServer, tmpDir, writeJSON } from './helpers.js';

test('overview of the demo: tiles, chips, gauges, host grid, attention and tasks', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const overview = await (await server.api('GET', '/api/overview')).json();
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');

  // Tiles in the record's order, each with its figure.
  const tiles = page.locator('.tile');
  assert.equal(await tiles.count(), overview.kpis.length);
  for (let i = 0; i < overview.kpis.length; i++) {
    assert.equal(await tiles.nth(i).locator('.tile-label').textContent(), overview.kpis[i].label);
    assert.equal(await tiles.nth(i).locator('.tile-value').textContent(), overview.kpis[i].value);
  }
  const vmParts = overview.kpis[0].parts.map((p) => p.n + ' ' + p.label).join(', ');
  assert.equal(await tiles.nth(0).locator('.split-bar').getAttribute('aria-label'), 'Virtual machines: ' + vmParts);

  // Cluster chips: All clusters plus one per cluster; a pick filters both
  // the gauges and the host grid, and keeps the focus on the chip.
  const names = overview.clusters.map((c) => c.name);
  assert.ok(names.length > 1);
  assert.deepEqual(await page.locator('.chip').allTextContents(), ['All clusters', ...names]);
  assert.equal(await page.locator('.cap-row').count(), names.length);
  const allHosts = await page.locator('.host-tile').count();
  assert.equal(allHosts, overview.dashboard.hostLoad.length);
  await page.click(`.chip:text-is("${names[0]}")`);
  assert.equal(await page.getAttribute(`.chip:text-is("${names[0]}")`, 'aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), names[0]);
  assert.equal(await page.locator('.cap-row').count(), 1);
  const inCluster = overview.dashboard.hostLoad.filter((h) => h.cluster === names[0]).length;
  assert.equal(await page.locator('.host-tile').count(), inCluster);
  // Gauges: value text and labels as the record says.
  const c0 = overview.clusters[0];
  const cpuLabel = await page.locator('.cap-row .gauge').first().getAttribute('aria-label');
  assert.match(cpuLabel, new RegExp('^' + c0.name + ' CPU: ' + c0.cpu + '% used \\((OK|Watch|Act)\\)$'));

  // The pick survives a trip to a view and back.
  await tiles.nth(1).click().catch(() => {});
  await page.locator('.nav-overview').click();
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await page.locator('.cap-row').count(), 1);
  await page.click('.chip:text-is("All clusters")');

  // Attention entries lead to their views, with a text for screen readers.
  const att = page.locator('.att-item');
  assert.equal(await att.count(), overview.attention.length);
  const first = overview.attention[0];
  assert.equal(await att.first().locator('.att-title').textContent(), first.title);
  assert.equal(await att.first().locator('.sr-only').textContent(), { crit: 'Critical: ', warn: 'Warning: ' }[first.severity] || 'Info: ');
  await att.first().click();
  await page.waitForSelector('h1.view-title');
  // The view opens with the entry's filter (and sort) when it has one.
  assert.equal(new URL(page.url()).hash.split('?')[0], '#/view/' + first.view);
  assert.equal(await page.inputValue('#filter'), first.query || '');

  // A tile leads to its view; the tasks link to views by label.
  await page.locator('.nav-overview').click();
  await page.locator('.tile').nth(3).click();
  await page.waitForSelector('h1.view-title:has-text("Snapshots")');
  await page.locator('.nav-overview').click();
  await page.waitForSelector('.task-title');
  assert.deepEqual(await page.locator('.task-title').allTextContents(), ['Plan a migration', 'Reclaim storage', 'Audit VM hygiene', 'Check compliance']);
  assert.equal(await page.locator('.task').first().locator('a').first().textContent(), 'Virtual machines');
  // Snapshot columns are drawn from four buckets.
  assert.equal(await page.locator('.col').count(), 4);
  assert.match(await page.getAttribute('.columns', 'aria-label'), /^Snapshots by age: /);
  assertClean(assert, page);
});

test('overview with one cluster, an idle host and a disconnected host', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  const dir = tmpDir('km-ov-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const inv = scanFile({
    hosts: [
      { name: 'esx-a.lab.example', cluster: 'Solo', cpuCores: 8, cpuMhz: 2000, memoryBytes: 68719476736, cpuUsageMhz: 0, memUsageMb: 0, connectionState: 'connected' },
      { name: 'esx-b.lab.example', cluster: 'Solo', cpuCores: 8, cpuMhz: 2000, memoryBytes: 68719476736, connectionState: 'disconnected' },
    ],
  });
  inv.clusters = [{ name: 'Solo', hosts: 2 }];
  const file = writeJSON(dir, 'solo.json', inv);
  const res = await server.api('POST', '/api/import', fs.readFileSync(file, 'utf8'));
  assert.equal(res.status, 200, await res.text());
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await page.locator('.chip').count(), 0, 'one cluster shows no chips');
  assert.equal(await page.locator('.cap-row').count(), 1);
  // 0% CPU: no arc is drawn.
  const cpuGauge = page.locator('.cap-row .gauge').first();
  assert.equal(await cpuGauge.locator('.gauge-arc').count(), 0);
  assert.equal(await cpuGauge.locator('text').textContent(), '0%');
  // The disconnected host: dashes on the neutral background.
  const off = page.locator('.host-tile').nth(1);
  assert.deepEqual(await off.locator('.heat-cell').allTextContents(), ['—', '—']);
  assert.equal(await off.getAttribute('title'), 'esx-b.lab.example · not connected');
  assert.equal(await off.locator('.host-name').textContent(), 'esx-b');
  assert.equal(await page.locator('.host-tile').first().getAttribute('aria-label'), 'esx-a.lab.example: CPU 0%, memory 0%');
  assertClean(assert, page);
});

test('overview of a large estate: the 12 busiest clusters, a cluster picker, the 60 busiest hosts and the way to the rest', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  const dir = tmpDir('km-ov-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  // 30 clusters of 4 hosts; the load grows with the host number.
  const hosts = Array.from({ length: 120 }, (_, i) => ({
    name: `esx-${i}.big.example`, cluster: 'cl-' + (i % 30), cpuCores: 10, cpuMhz: 1000, memoryBytes: 100 * 1048576,
    cpuUsageMhz: 80 * i, memUsageMb: 10, connectionState: 'connected',
  }));
  const inv = scanFile({ hosts });
  inv.clusters = Array.from({ length: 30 }, (_, c) => ({ name: 'cl-' + c, hosts: 4, totalCpuMhz: 40000, cpuCores: 40, totalMemBytes: 400 * 1048576 }));
  const res = await server.api('POST', '/api/import', JSON.stringify(inv));
  assert.equal(res.status, 200, await res.text());
  const overview = await (await server.api('GET', '/api/overview')).json();
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');

  const busy = (c) => Math.max(c.cpu, c.memory, c.storage);
  const top = [...overview.clusters].sort((a, b) => busy(b) - busy(a) || a.name.localeCompare(b.name)).slice(0, 12).map((c) => c.name);
  assert.deepEqual(await page.locator('.cap-row .cap-name b').allTextContents(), top);
  await page.click('button:text-is("Show all 30 clusters")');
  assert.equal(await page.locator('.cap-row').count(), 30);

  // The picker narrows the clusters by name, and a pick scopes both panels.
  await page.fill('.picker-find', 'cl-2');
  assert.deepEqual(await page.locator('.picker-list .chip').allTextContents(), ['cl-2', 'cl-20', 'cl-21', 'cl-22', 'cl-23', 'cl-24', 'cl-25', 'cl-26', 'cl-27', 'cl-28', 'cl-29']);
  await page.click('.picker-list .chip:text-is("cl-25")');
  assert.equal(await page.locator('.cap-row').count(), 1);
  assert.equal(await page.locator('.host-tile').count(), 4);
  await page.click('.picker .chip:text-is("All clusters")');

  // The host grid: the 60 busiest, the rest in the hosts view by load.
  assert.equal(await page.locator('.host-tile').count(), 60);
  assert.equal(await page.locator('.host-tile .host-name').first().textContent(), 'esx-119');
  await page.click('.show-all:text-is("Show all")');
  await page.waitForSelector('h1.view-title:has-text("ESXi hosts")');
  await page.waitForSelector('tbody tr[data-row]');
  assert.equal(await page.getAttribute('thead th:has-text("CPU used")', 'aria-sort'), 'descending');
  assert.equal(await page.textContent('tbody tr[data-row] td'), 'esx-119.big.example');
  assertClean(assert, page);
});

// WCAG contrast of two computed colours, "rgb(…)" or "color(srgb …)".
function contrast(a, b) {
  const lum = (c) => {
    const scale = c.startsWith('color(srgb') ? 1 : 255;
    const [r, g, bl] = c.replace('color(srgb', '').match(/[\d.]+/g).slice(0, 3).map((v) => {
      const s = Number(v) / scale;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

test('host-grid text keeps 4.5:1 in both themes, and the legend names the colour of the theme shown', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const hosts = Array.from({ length: 21 }, (_, i) => ({
    name: `esx-${i}.example`, cluster: 'c', cpuCores: 10, cpuMhz: 1000, memoryBytes: 100 * 1048576,
    cpuUsageMhz: 500 * i, memUsageMb: 5 * i, connectionState: 'connected',
  }));
  const inv = scanFile({ hosts });
  inv.clusters = [{ name: 'c', hosts: 21 }];
  assert.equal((await server.api('POST', '/api/import', JSON.stringify(inv))).status, 200);
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('.host-grid');
  for (const theme of ['light', 'dark']) {
    await page.click(`.theme-switch button:text-is("${theme === 'light' ? 'Light' : 'Dark'}")`);
    const pairs = await page.$$eval('.heat-cell:not(.heat-off)', (cells) => cells.map((c) => {
      const s = getComputedStyle(c);
      return [s.color, s.backgroundColor, c.textContent];
    }));
    assert.equal(pairs.length, 42);
    for (const [fg, bg, text] of pairs) assert.ok(contrast(fg, bg) >= 4.5, `${theme}: ${text}% at ${contrast(fg, bg).toFixed(2)}:1`);
    const legend = await page.$eval('.panel:has(.host-grid) p.small', (p) => p.innerText);
    assert.match(legend, theme === 'light' ? /Deep teal: 75% or more/ : /Bright teal: 75% or more/);
    assert.doesNotMatch(legend, theme === 'light' ? /Bright/ : /Deep/);
  }
  assertClean(assert, page);
});
