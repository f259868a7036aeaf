// The print report in the Plus program: Export menu → Report…, a paper size,
// and the PDF that the browser downloads, read back with poppler-utils.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { PLUS_BIN, assertClean, newPage, openBrowser, signIn, startServer, tmpDir } from './helpers.js';

const skip = fs.existsSync(PLUS_BIN) ? false : 'the Plus program is not built';

test('Report… downloads the PDF of the report on screen', { skip }, async (t) => {
  const server = await startServer({ demo: true, bin: PLUS_BIN });
  const browser = await openBrowser();
  const dir = tmpDir('km-report-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');

  await page.click('button[aria-label="More ways to export"]');
  const item = page.locator('.menu-item:has-text("Report…")');
  assert.equal(await item.locator('.menu-sub').textContent(), 'Print-ready summary for managers and audits');
  assert.equal(await item.locator('.plus-tag').count(), 0, 'the real action, not the placeholder');
  await item.click();
  await page.waitForSelector('dialog.report h2:text-is("A report for managers and audits")');
  await page.check('input[data-paper="letter"]');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#report-download')]);
  assert.match(download.suggestedFilename(), /^kestrelmark-vcsa01\.northwind\.example-report-\d{8}-\d{4}\.pdf$/);
  const file = path.join(dir, download.suggestedFilename());
  await download.saveAs(file);
  const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
  assert.match(info, /Page size:\s+612 x 792 pts \(letter\)/);
  assert.match(info, /Producer:\s+Kestrelmark Plus v/);
  const text = execFileSync('pdftotext', [file, '-'], { encoding: 'utf8' });
  for (const part of ['Summary', 'Risks', 'Capacity', 'Compliance', 'Appendix']) assert.ok(text.includes(part), part);
  assertClean(assert, page);

  // The route itself: a paper it does not know, and nothing loaded.
  const bad = await server.api('GET', '/api/plus/report/pdf?paper=legal');
  assert.equal(bad.status, 400);
  assert.deepEqual(await bad.json(), { error: 'paper must be a4 or letter' });
  const a4 = await server.api('GET', '/api/plus/report/pdf');
  assert.equal(a4.status, 200);
  assert.equal(a4.headers.get('content-type'), 'application/pdf');
  assert.ok(Buffer.from(await a4.arrayBuffer()).subarray(0, 5).equals(Buffer.from('%PDF-')));
});

test('the report route without a scan answers 409', { skip }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN });
  t.after(() => server.stop());
  const res = await server.api('GET', '/api/plus/report/pdf');
  assert.equal(res.status, 409);
  assert.deepEqual(await res.json(), { error: 'no scan loaded' });
});
