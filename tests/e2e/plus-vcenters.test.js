// Two vCenters in one report, through the browser, with nothing stubbed: the
// Plus program scans one simulator through the connect form and adds a
// second one (same object names, its own instance) through "Add vCenter…",
// refreshes both, keeps them apart in every view, exports the pair as one
// scan file that the Base program opens as the same report, and removes one.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { PLUS_BIN, SIM, assertClean, newPage, openBrowser, scanFile, startServer, startSim, tmpDir, writeJSON } from './helpers.js';

const USER = 'auditor@vsphere.local';
const PASS = 'Kestrel pass 7!';
const plusBuilt = fs.existsSync(PLUS_BIN);

async function hostRows(page) {
  await page.evaluate(() => { location.hash = '#/view/hosts'; });
  await page.waitForSelector('h1.view-title:has-text("Hosts")');
  await page.waitForSelector('tbody tr[data-row]');
  return page.locator('tbody tr[data-row]').evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
}

test('several vCenters: add, refresh, export, reopen in Base, remove', {
  skip: !SIM ? 'no simulator harness' : !plusBuilt ? 'the Plus program was not built' : false,
}, async (t) => {
  const simA = await startSim(['-model', 'vpx', '-user', USER, '-pass', PASS, '-instance-uuid', 'aaaaaaaa-0000-4000-8000-000000000001']);
  t.after(() => simA.stop());
  const simB = await startSim(['-model', 'vpx', '-user', USER, '-pass', PASS, '-instance-uuid', 'bbbbbbbb-0000-4000-8000-000000000002']);
  t.after(() => simB.stop());
  const server = await startServer({ bin: PLUS_BIN });
  t.after(() => server.stop());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const model = simA.model();
  // Both simulators build the same estate, names and all.
  assert.deepEqual(simB.model().hosts.map((h) => h.Name).sort(), model.hosts.map((h) => h.Name).sort());

  // Each first connect asks to trust the simulator's certificate.
  const page = await newPage(browser, [/status of 502/]);
  await page.goto(server.base + '#token=' + server.token);
  await page.fill('#c-server', simA.SERVER);
  await page.fill('#c-user', USER);
  await page.fill('#c-pass', PASS);
  await page.click('button:text-is("Connect and scan")');
  await page.click('button:text-is("Trust and connect")');
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 30000 });

  // Add the second vCenter while the report stays.
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Add vCenter…")');
  await page.waitForSelector('dialog[open] h2:text-is("vCenters in this report")');
  await page.waitForSelector('dialog[open] .vc-table tbody tr');
  assert.equal(await page.locator('dialog[open] .vc-table tbody tr').count(), 1);
  await page.fill('#vc-server', simB.SERVER);
  await page.fill('#vc-user', USER);
  await page.fill('#vc-pass', PASS);
  await page.click('#vc-add');
  await page.waitForSelector('dialog[open] .trust h3:text-is("Check this certificate")');
  assert.equal(await page.textContent('dialog[open] .trust dd.mono'), simB.FINGERPRINT);
  await page.click('dialog[open] button:text-is("Trust and connect")');
  await page.waitForSelector('dialog[open] .vc-table tbody tr:nth-child(2)', { timeout: 30000 });
  const listed = await page.locator('dialog[open] .vc-table tbody tr').evaluateAll((rows) => rows.map((r) => r.cells[0].textContent));
  assert.deepEqual(listed, [simA.SERVER, simB.SERVER]);

  // The same vCenter again is refused, naming it.
  const twice = await server.api('POST', '/api/plus/sources/connect', { server: simA.SERVER, username: USER, password: PASS });
  assert.equal(twice.status, 409);
  assert.equal((await twice.json()).error, `${simA.SERVER} is already in this report: the same vCenter cannot be added twice.`);
  await page.click('#vc-close');

  // Every host twice, each under its own vCenter with its own VM count.
  const rows = await hostRows(page);
  assert.equal(rows.length, 2 * model.hosts.length);
  const view = await (await server.api('GET', '/api/views/hosts')).json();
  assert.equal(view.lead.column, 'vCenter');
  assert.deepEqual(view.lead.values.map((c) => c.t), [simA.SERVER, simB.SERVER]);
  const vmsCol = view.columns.indexOf('VMs');
  for (const h of model.hosts) {
    const both = view.rows.filter((r) => r.cells[0].t === h.Name);
    assert.equal(both.length, 2, h.Name);
    for (const r of both) assert.equal(Number(r.cells[vmsCol].t), h.VMs, `${h.Name} counts only its own VMs`);
  }
  const overview = await (await server.api('GET', '/api/overview')).json();
  assert.equal(overview.kpis[0].value, String(2 * model.vms.length));
  // The Overview names each host with its vCenter, every one of them.
  const loads = overview.dashboard.hostLoad.map((h) => h.name);
  assert.equal(new Set(loads).size, 2 * model.hosts.length);
  assert.ok(loads.includes(`${model.hosts[0].Name} (${simB.SERVER})`), loads.join(', '));

  // A row's detail is titled with its host, its vCenter below.
  await page.locator('tbody tr[data-row]').first().click();
  await page.waitForSelector('.detail-panel .detail-section');
  assert.equal(await page.textContent('.detail-panel .detail-title'), rows[0][1]);
  assert.equal(await page.textContent('.detail-panel .detail-sub'), rows[0][0]);

  // Refresh scans both again and keeps both.
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/refresh');
  await page.click('button[aria-label="Refresh"]');
  await refreshed;
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 30000 });
  const after = await (await server.api('GET', '/api/plus/sources')).json();
  assert.deepEqual(after.sources.map((s) => [s.server, s.note]), [[simA.SERVER, ''], [simB.SERVER, '']]);

  // The history holds each collection of each vCenter once, as that
  // vCenter's scan alone, after its files were listed: two each.
  let kept = null;
  for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
    kept = await (await server.api('GET', '/api/plus/history')).json();
    if (kept.waiting === 0 && kept.scans.length >= 4) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.deepEqual(kept.scans.map((s) => s.server).sort(), [simA.SERVER, simA.SERVER, simB.SERVER, simB.SERVER].sort());
  for (const s of kept.scans) {
    assert.deepEqual(s.sources.map((x) => x.server), [s.server]);
    assert.equal(s.filesComplete, true);
    assert.equal(s.figures.hosts, model.hosts.length);
  }

  // Their trends: a chart per vCenter on one time axis, which reads times of
  // day over a span this short, and the same figures as a table.
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("History…")');
  await page.waitForSelector('dialog.history-dialog .history-chart');
  const charts = page.locator('.history-chart');
  assert.equal(await charts.count(), 2);
  const ticks = await charts.evaluateAll((cs) => cs.map((c) => [...c.querySelectorAll('text.history-tick')].slice(2).map((t) => t.textContent)));
  assert.deepEqual(ticks[0], ticks[1], 'one time axis for both');
  for (const t of ticks[0]) assert.match(t, /^\d{4}-\d{2}-\d{2} \d{2}:\d{2} UTC$/);
  for (let k = 0; k < 2; k++) assert.equal(await charts.nth(k).locator('.history-dot').count(), 2);
  assert.equal(await page.locator('.history-figures .history-values tbody tr').count(), 4);
  assert.deepEqual(await page.locator('.history-table thead th').allTextContents(),
    ['vCenter', 'Time', 'Kind', 'VMs', 'Hosts', 'Findings', 'File listing', '']);
  await page.click('dialog.history-dialog button[aria-label="Close"]');

  // Compared with the first scan of the first vCenter, the second one's
  // objects are new; a Changes row opens its object's detail.
  await page.click('button[title="Compare scans"]');
  await page.waitForSelector('dialog[open] h2:text-is("Compare scans")');
  assert.ok(!(await page.textContent('dialog[open]')).includes('null'), 'no stray null in the dialog');
  const firstOfA = kept.scans.filter((s) => s.server === simA.SERVER).sort((a, b) => a.id - b.id)[0];
  const keptButtons = page.locator('dialog[open] .compare-kept button');
  await keptButtons.first().waitFor();
  const labels = await keptButtons.evaluateAll((bs) => bs.map((b) => b.textContent));
  const stamp = firstOfA.collectedAt.slice(0, 10) + ' ' + firstOfA.collectedAt.slice(11, 16);
  const pickAt = labels.findIndex((l) => l.startsWith(simA.SERVER) && l.includes(stamp));
  assert.ok(pickAt >= 0, labels.join(' | '));
  await keptButtons.nth(pickAt).click();
  await page.waitForSelector('h1.view-title:has-text("Changes")', { timeout: 30000 });
  await page.waitForSelector('tbody tr[data-row]');
  const changeRows = await page.locator('tbody tr[data-row]').evaluateAll((trs) => trs.map((r) => [...r.cells].map((c) => c.textContent)));
  const at = changeRows.findIndex((r) => r[0] === simB.SERVER && r[1] === 'VM' && r[3] === 'added');
  assert.ok(at >= 0, JSON.stringify(changeRows.slice(0, 5)));
  await page.locator('tbody tr[data-row]').nth(at).click();
  await page.waitForSelector('.detail-panel .detail-section');
  assert.equal(await page.textContent('.detail-panel .detail-title'), changeRows[at][2]);
  assert.equal(await page.textContent('.detail-panel .detail-sub'), simB.SERVER);
  const sections = await page.locator('.detail-panel .section-title').allTextContents();
  assert.equal(sections[0], 'Change');
  assert.ok(sections.includes('General'), sections.join(', '));
  const ended = await server.api('DELETE', '/api/plus/compare');
  assert.equal(ended.status, 200);

  // The JSON export is one scan file with both sources, which the Base
  // program opens as the same hosts view.
  const exported = await (await server.api('GET', '/api/export/json')).text();
  const scan = JSON.parse(exported);
  assert.deepEqual(scan.sources.map((s) => s.instanceId), ['aaaaaaaa-0000-4000-8000-000000000001', 'bbbbbbbb-0000-4000-8000-000000000002']);
  const base = await startServer();
  t.after(() => base.stop());
  const imported = await base.api('POST', '/api/import', exported);
  assert.equal(imported.status, 200, await imported.text());
  const baseHosts = await (await base.api('GET', '/api/views/hosts')).json();
  assert.equal(baseHosts.rows.length, 2 * model.hosts.length);
  for (const h of model.hosts)
    for (const r of baseHosts.rows.filter((x) => x.cells[0].t === h.Name)) assert.equal(Number(r.cells[vmsCol].t), h.VMs);

  // Remove the second vCenter: the report is the first one alone again.
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Add vCenter…")');
  await page.waitForSelector('dialog[open] .vc-table tbody tr:nth-child(2)');
  await page.click(`dialog[open] button[aria-label="Remove ${simB.SERVER}"]`);
  await page.click('dialog[open].confirm button:text-is("Remove")');
  await page.waitForFunction(() => document.querySelectorAll('dialog.vcenters .vc-table tbody tr').length === 1);
  await page.click('#vc-close');
  assert.equal((await hostRows(page)).length, model.hosts.length);
  assertClean(assert, page);
});

// Whether the text after a name is drawn right of every character of the
// name (on one line): an override that leaks out of the name reverses what
// follows it, which then lands left of the name.
function drawnAfter(el, [name, next]) {
  const node = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
  const text = node.textContent;
  const start = text.indexOf(name);
  const range = document.createRange();
  const rect = (i) => {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    return range.getBoundingClientRect();
  };
  const after = rect(start + name.length + next);
  for (let i = start; i < start + name.length; i++) {
    const r = rect(i);
    if (r.width > 0 && r.right > after.left + 0.5) return false;
  }
  return start >= 0;
}

test('a name with a right-to-left override cannot reverse the text around it', {
  skip: !plusBuilt ? 'the Plus program was not built' : false,
}, async (t) => {
  const EVIL = '\u202Eexe.vc-evil';
  const VM = '\u202Egnp.exe';
  const ISO = (x) => '\u2068' + x + '\u2069';
  const dir = tmpDir('km-bidi-');
  const fileA = writeJSON(dir, 'a.json', scanFile({ server: 'vc-a.example', vms: [{ name: VM, powerState: 'poweredOn', host: 'esx-a' }], hosts: [{ name: 'esx-a' }] }));
  const b = scanFile({ server: EVIL, vms: [{ name: 'vm-b', powerState: 'poweredOn', host: 'esx-b' }], hosts: [{ name: 'esx-b' }] });
  b.source.instanceId = 'test-instance-b';
  const fileB = writeJSON(dir, 'b.json', b);
  const server = await startServer({ bin: PLUS_BIN });
  t.after(() => server.stop());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const page = await newPage(browser, [/status of 409/]);
  await page.goto(server.base + '#token=' + server.token);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  await page.setInputFiles('input[type=file]', fileA);
  await page.waitForSelector('h1:text-is("Overview")');

  // A view cell and the detail title hold the name between isolates.
  await page.evaluate(() => { location.hash = '#/view/vms'; });
  await page.waitForSelector('tbody tr[data-row]');
  const cell = page.locator('tbody tr[data-row] td', { hasText: 'gnp.exe' }).first();
  assert.equal(await cell.textContent(), ISO(VM));
  await cell.click();
  await page.waitForSelector('.detail-title');
  assert.equal(await page.textContent('.detail-title'), ISO(VM));

  // The second source's server name, in the list, a notice and a dialog.
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Add vCenter…")');
  await page.waitForSelector('dialog[open] .vc-table tbody tr');
  await page.setInputFiles('#vc-file', fileB);
  await page.waitForFunction(() => document.querySelectorAll('dialog.vcenters .vc-table tbody tr').length === 2);
  // The same file again is refused: the notice names the server isolated,
  // so the sentence after it reads the right way round.
  await page.setInputFiles('#vc-file', fileB);
  await page.waitForSelector('.toast-text');
  const notice = await page.textContent('.toast-text');
  assert.ok(notice.includes(ISO(EVIL) + ' is already in this report'), JSON.stringify(notice));
  assert.ok(await page.$eval('.toast-text', drawnAfter, [ISO(EVIL), 1]), '"is" drawn after the name');
  const remove = page.locator('dialog.vcenters .vc-table tbody tr', { hasText: 'vc-evil' }).locator('button:text-is("Remove")');
  assert.equal(await remove.getAttribute('aria-label'), ISO('Remove ' + ISO(EVIL)));
  await remove.click();
  await page.waitForSelector('dialog[open].confirm #confirm-title');
  assert.equal(await page.textContent('#confirm-title'), ISO('Remove ' + ISO(EVIL) + '?'));
  assert.ok(await page.$eval('#confirm-title', drawnAfter, [ISO(EVIL), 0]), 'the question mark drawn after the name');
  await page.click('dialog[open].confirm button:text-is("Cancel")');
  assertClean(assert, page);
});
