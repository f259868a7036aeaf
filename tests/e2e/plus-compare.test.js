// Compare… in the Plus program: the loaded scan against a kept scan of the
// history or a scan file. The two fixture scans differ by a VM added, one
// removed, one renamed, one with more vCPUs and memory, a host upgraded (its
// support finding resolved) and a datastore grown; the Changes views show
// exactly those, filter, export (CSV, workbook, PDF) and go with the end of
// the comparison.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { PLUS_BIN, assertClean, keptScans, newPage, openBrowser, signIn, startServer, tmpDir } from './helpers.js';

const skip = fs.existsSync(PLUS_BIN) ? false : 'the Plus program is not built';
// The scans here carry fixed dates: the history keeps them whatever today is.
const KEEP_FIXED_DATES = ['-keep-days', '1000000'];
const fixtures = path.resolve('tests/plus/compare/fixtures');
const BEFORE = fs.readFileSync(path.join(fixtures, 'before.json'), 'utf8');
const AFTER = fs.readFileSync(path.join(fixtures, 'after.json'), 'utf8');
const DASH = '\u2014';

// Kind, Name, Change, Field, Before, After: one row per changed field.
const CHANGES = [
  ['VM', 'ci01', 'changed', 'Name', 'build01', 'ci01'],
  ['VM', 'big01', 'changed', 'vCPU', '2', '4'],
  ['VM', 'big01', 'changed', 'Memory', '4 GiB', '8 GiB'],
  ['VM', 'new01', 'added', DASH, DASH, DASH],
  ['VM', 'db01', 'removed', DASH, DASH, DASH],
  ['Host', 'esx01.lab', 'changed', 'Version', '7.0.3', '8.0.2'],
  ['Host', 'esx01.lab', 'changed', 'Build', '20036589', '22380479'],
  ['Datastore', 'ds01', 'changed', 'Capacity', '1 TiB', '2 TiB'],
];
const FINDINGS = [['resolved', 'Critical', 'esx01.lab', 'Runs ESXi 7.0.3, which is out of general support']];
const COUNTS = '1 added · 1 removed · 4 changed · 0 new findings · 1 resolved';

async function importScan(server, text) {
  const res = await server.api('POST', '/api/import', text);
  assert.equal(res.status, 200, await res.text());
}

async function openChooser(page) {
  await page.click('button.bar-btn:has-text("Compare…")');
  await page.waitForSelector('dialog[open] h2:text-is("Compare scans")');
  assert.equal(await page.textContent('dialog[open] .dialog-text'),
    'Compare this scan with earlier saved scans to see what was added, removed or changed.');
}

async function tableRows(page) {
  return page.$$eval('.table-panel tbody tr[data-row]', (trs) => trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent.trim())));
}

async function openView(page, id, title) {
  await page.evaluate((v) => { location.hash = '#/view/' + v; }, id);
  await page.waitForSelector(`h1.view-title:has-text("${title}")`);
}

test('Compare… with a kept scan: the Changes views, their filters, exports, and the end', { skip }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN, extra: KEEP_FIXED_DATES });
  const browser = await openBrowser();
  const dir = tmpDir('km-compare-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  await importScan(server, BEFORE);
  await importScan(server, AFTER);
  assert.equal((await keptScans(server, 2)).scans.length, 2);

  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await page.locator('.compare-since section').count(), 0, 'no panel before a comparison');

  // The chooser lists the kept scans but the one on screen, and offers a file.
  await openChooser(page);
  const kept = page.locator('dialog[open] .compare-kept button');
  assert.deepEqual(await kept.allTextContents(), ['vc.lab2026-03-01 08:00 UTC']);
  assert.equal(await page.locator('dialog[open] button:has-text("Choose a scan file…")').count(), 1);
  await kept.first().click();
  await page.waitForSelector('h1.view-title:has-text("Changes")');
  assert.deepEqual(await tableRows(page), CHANGES);
  const changesGroup = page.locator('.nav-group-name:text-is("Changes")');
  assert.equal(await changesGroup.count(), 1, 'the sidebar has the group of the two views');

  // The filters of kind and change.
  const kind = page.locator('select[aria-label="Filter by kind"]');
  const change = page.locator('select[aria-label="Filter by change"]');
  assert.deepEqual((await kind.locator('option').allTextContents()).sort(), ['All', 'Datastore', 'Host', 'VM']);
  await kind.selectOption('Host');
  assert.deepEqual(await tableRows(page), CHANGES.filter((r) => r[0] === 'Host'));
  await kind.selectOption('');
  await change.selectOption('added');
  assert.deepEqual(await tableRows(page), [CHANGES[3]]);
  await change.selectOption('');

  // CSV of the view, every row.
  await page.click('button.csv-btn');
  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('.menu-item:has-text("All rows")')]);
  assert.match(csv.suggestedFilename(), /^kestrelmark-vc\.lab-changes-\d{8}-\d{4}\.csv$/);
  const lines = fs.readFileSync(await csv.path(), 'utf8').replace(/^\uFEFF/, '').trimEnd().split('\n');
  assert.deepEqual(lines, ['Kind,Name,Change,Field,Before,After', ...CHANGES.map((r) => r.join(','))]);

  await openView(page, 'findingchanges', 'Findings changes');
  assert.deepEqual(await tableRows(page), FINDINGS);

  // The workbook has a sheet for each of the two views.
  const [xlsx] = await Promise.all([page.waitForEvent('download'), page.click('button.split-main:has-text("Export to Excel")')]);
  const book = path.join(dir, 'book.xlsx');
  await xlsx.saveAs(book);
  const sheets = execFileSync('python3', ['-c',
    'import re,sys,zipfile; print("\\n".join(re.findall(r\'<sheet name="([^"]+)"\', zipfile.ZipFile(sys.argv[1]).read("xl/workbook.xml").decode())))',
    book], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(sheets.slice(-2), ['Changes', 'Findings changes']);

  // The print report gains its section.
  const pdf = path.join(dir, 'report.pdf');
  const res = await server.api('GET', '/api/plus/report/pdf');
  assert.equal(res.status, 200);
  fs.writeFileSync(pdf, Buffer.from(await res.arrayBuffer()));
  const text = execFileSync('pdftotext', [pdf, '-'], { encoding: 'utf8' }).replace(/\s+/g, ' ');
  assert.ok(text.includes('Changes since 2026-03-01 08:00 UTC'), 'the section names the earlier scan’s time');
  assert.ok(text.includes('1 added · 1 removed · 4 changed · 1 resolved finding'), text.slice(0, 2000));

  // The Overview's panel, and the end of the comparison from it.
  await page.evaluate(() => { location.hash = '#/overview'; });
  await page.waitForSelector('.compare-since h2:text-is("Since 2026-03-01 08:00 UTC")');
  assert.equal(await page.textContent('.compare-since section p'), COUNTS);
  assert.match(await page.textContent('.compare-since .muted'), /^Compared with the kept scan of vc\.lab\./);
  await page.click('.compare-since button:has-text("End comparison")');
  await page.waitForSelector('h1:text-is("Overview")');
  await page.waitForFunction(() => !document.querySelector('.compare-since section'));
  const views = await (await server.api('GET', '/api/views')).json();
  assert.equal(views.filter((v) => v.id === 'changes' || v.id === 'findingchanges').length, 0, 'the views are gone');
  assert.equal(await changesGroup.count(), 0);
  assert.deepEqual(await (await server.api('GET', '/api/plus/compare')).json(), { active: false });
  assertClean(assert, page);
});

test('Compare… with a scan file; a file compared with itself has no changes', { skip }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN, extra: KEEP_FIXED_DATES });
  const browser = await openBrowser();
  const dir = tmpDir('km-compare-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  await importScan(server, AFTER);
  await keptScans(server, 1);
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');

  await openChooser(page);
  assert.equal(await page.locator('dialog[open] .compare-kept').count(), 0, 'the only kept scan is the one shown');
  await page.setInputFiles('dialog[open] input[type=file]', path.join(fixtures, 'before.json'));
  await page.waitForSelector('h1.view-title:has-text("Changes")');
  assert.deepEqual(await tableRows(page), CHANGES);

  // The chooser says what is compared now and can end it.
  await openChooser(page);
  assert.equal(await page.textContent('dialog[open] p.muted'), 'Now compared with before.json, since 2026-03-01 08:00 UTC.');
  await page.click('dialog[open] button:has-text("End comparison")');
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal((await (await server.api('GET', '/api/views')).json()).some((v) => v.id === 'changes'), false);

  const same = path.join(dir, 'after.json');
  fs.writeFileSync(same, AFTER);
  await openChooser(page);
  await page.setInputFiles('dialog[open] input[type=file]', same);
  await page.waitForSelector('h1.view-title:has-text("Changes")');
  assert.deepEqual(await tableRows(page), []);
  const state = await (await server.api('GET', '/api/plus/compare')).json();
  assert.deepEqual(state, { active: true, label: 'after.json', since: '2026-03-08 08:00 UTC', server: 'vc.lab',
    added: 0, removed: 0, changed: 0, newFindings: 0, resolvedFindings: 0 });
  assertClean(assert, page);
});

test('the compare routes refuse what they cannot do', { skip }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN, extra: KEEP_FIXED_DATES });
  t.after(() => server.stop());
  const answer = async (method, p, body) => {
    const res = await server.api(method, p, body);
    return [res.status, await res.json()];
  };
  assert.deepEqual(await answer('POST', '/api/plus/compare/file', BEFORE), [409, { error: 'no scan loaded' }]);
  assert.deepEqual(await answer('POST', '/api/plus/compare/kept/1'), [409, { error: 'no scan loaded' }]);
  await importScan(server, AFTER);
  await keptScans(server, 1);
  for (const id of ['99', '0', 'x']) {
    assert.deepEqual(await answer('POST', '/api/plus/compare/kept/' + id), [404, { error: 'No such scan in the history.' }], id);
  }
  const [status, bad] = await answer('POST', '/api/plus/compare/file', '{"schemaVersion":1,"vms":[{');
  assert.equal(status, 400, JSON.stringify(bad));
  assert.deepEqual(await answer('GET', '/api/plus/compare'), [200, { active: false }]);
  assert.deepEqual(await answer('DELETE', '/api/plus/compare'), [200, { active: false }]);
});
