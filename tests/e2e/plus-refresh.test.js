// Refresh of a report of two vCenters through the browser, against two
// simulators over real TLS: a stopped vCenter is named in a lasting notice
// and marked in the sources dialog while the other is refreshed; a vCenter
// restarted with a new certificate gives the check-and-trust prompt (old and
// new fingerprints), and trusting it makes the next Refresh succeed, for an
// added vCenter and for the one the report was connected to.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { PLUS_BIN, SIM, assertClean, newPage, openBrowser, startServer, startSim } from './helpers.js';

const USER = 'auditor@vsphere.local';
const PASS = 'Kestrel pass 7!';
const A_ID = 'aaaaaaaa-0000-4000-8000-000000000001';
const B_ID = 'bbbbbbbb-0000-4000-8000-000000000002';
const plusBuilt = fs.existsSync(PLUS_BIN);

const simArgs = (id, addr) => ['-model', 'vpx', '-user', USER, '-pass', PASS, '-instance-uuid', id].concat(addr ? ['-addr', addr] : []);

async function refresh(page) {
  const done = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/refresh' || new URL(r.url()).pathname === '/api/scan');
  await page.click('button[aria-label="Refresh"]');
  await done;
  await page.waitForSelector('.busy', { state: 'detached', timeout: 30000 });
}

test('several vCenters: a failing one is named and marked, a new certificate is checked and trusted on Refresh', {
  skip: !SIM ? 'no simulator harness' : !plusBuilt ? 'the Plus program was not built' : false,
}, async (t) => {
  const sims = { a: await startSim(simArgs(A_ID)), b: await startSim(simArgs(B_ID)) };
  t.after(() => Promise.all(Object.values(sims).map((s) => s.stop())));
  const server = await startServer({ bin: PLUS_BIN });
  t.after(() => server.stop());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const A = sims.a.SERVER;
  const B = sims.b.SERVER;

  const page = await newPage(browser, [/status of 502/]);
  await page.goto(server.base + '#token=' + server.token);
  await page.fill('#c-server', A);
  await page.fill('#c-user', USER);
  await page.fill('#c-pass', PASS);
  await page.click('button:text-is("Connect and scan")');
  await page.click('button:text-is("Trust and connect")');
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 30000 });
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Add vCenter…")');
  await page.fill('#vc-server', B);
  await page.fill('#vc-user', USER);
  await page.fill('#vc-pass', PASS);
  await page.click('#vc-add');
  await page.click('dialog[open] button:text-is("Trust and connect")');
  await page.waitForSelector('dialog[open] .vc-table tbody tr:nth-child(2)', { timeout: 30000 });
  await page.click('#vc-close');

  // B stopped: A is refreshed, B named in a notice that stays, and marked.
  await sims.b.stop();
  const aBefore = (await (await server.api('GET', '/api/plus/sources')).json()).sources[0].collectedAt;
  await refresh(page);
  const notice = page.locator('.lasting-notice[data-notice="sources-failed"]');
  await notice.waitFor();
  const said = await notice.textContent();
  assert.match(said, new RegExp(`One vCenter was not refreshed:${B.replace(/\./g, '\\.')}: Could not be reached at \\d\\d:\\d\\d: connection refused\\. Showing the scan of \\d\\d:\\d\\d\\.`));
  assert.doesNotMatch(said, /Post:|dial tcp/);
  const listed = (await (await server.api('GET', '/api/plus/sources')).json()).sources;
  assert.notEqual(listed[0].collectedAt, aBefore, 'the running vCenter was scanned again');
  assert.equal(await page.textContent('.source-box .source-warn'), 'Not refreshed: ' + B, 'the sidebar says so');
  await page.waitForTimeout(300);
  assert.equal(await notice.count(), 1, 'the notice stays');
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Add vCenter…")');
  await page.waitForSelector(`dialog[open] tr.vc-failed:has-text("${B}") .vc-note:has-text("connection refused")`);
  await page.click('#vc-close');
  await notice.locator('button[aria-label="Dismiss"]').click();
  assert.equal(await notice.count(), 0);

  // B back with a new certificate: the prompt shows both fingerprints, and
  // trusting it rescans B; the next Refresh is clean.
  const bOld = sims.b.FINGERPRINT;
  sims.b = await startSim(simArgs(B_ID, B));
  assert.notEqual(sims.b.FINGERPRINT, bOld);
  await refresh(page);
  await notice.waitFor();
  assert.match(await notice.textContent(), /its certificate has changed/);
  await notice.locator(`button:text-is("Check the certificate of ${B}…")`).click();
  const prompt = page.locator('dialog[open].trust-dialog');
  await prompt.locator(`h2:text-is("The certificate of ${B} has changed")`).waitFor();
  assert.equal(await prompt.locator('dd.cert-trusted').textContent(), bOld);
  assert.equal(await prompt.locator('dd.cert-new').textContent(), sims.b.FINGERPRINT);
  assert.match(await prompt.locator('dl.fields').textContent(), /SubjectCN=127\.0\.0\.1,O=Kestrelmark Test,C=DEIssuer.*Expires\d{4}-\d\d-\d\d$/);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'a changed certificate focuses Cancel');
  await prompt.locator('button:text-is("Replace trusted certificate")').click();
  await page.waitForSelector(`.toast:has-text("The new certificate of ${B} is trusted")`, { timeout: 30000 });
  await notice.waitFor({ state: 'detached' });
  await refresh(page);
  assert.equal(await notice.count(), 0);
  assert.equal(await page.locator('.source-box .source-warn').count(), 0);
  let sources = (await (await server.api('GET', '/api/plus/sources')).json()).sources;
  assert.deepEqual(sources.map((s) => s.note), ['', '']);

  // The vCenter the report was connected to, likewise: trusting its new
  // certificate refreshes the report through it.
  const aOld = sims.a.FINGERPRINT;
  await sims.a.stop();
  sims.a = await startSim(simArgs(A_ID, A));
  await refresh(page);
  await notice.waitFor();
  await notice.locator(`button:text-is("Check the certificate of ${A}…")`).click();
  await prompt.locator(`h2:text-is("The certificate of ${A} has changed")`).waitFor();
  assert.equal(await prompt.locator('dd.cert-trusted').textContent(), aOld);
  await prompt.locator('button:text-is("Replace trusted certificate")').click();
  await notice.waitFor({ state: 'detached', timeout: 30000 });
  await refresh(page);
  assert.equal(await notice.count(), 0);
  sources = (await (await server.api('GET', '/api/plus/sources')).json()).sources;
  assert.deepEqual(sources.map((s) => [s.server, s.note]), [[A, ''], [B, '']]);
  assertClean(assert, page);
});

test('several vCenters: with no live connection of its own, the sources dialog refreshes the added vCenters', {
  skip: !SIM ? 'no simulator harness' : !plusBuilt ? 'the Plus program was not built' : false,
}, async (t) => {
  const sim = await startSim(simArgs(B_ID));
  t.after(() => sim.stop());
  const server = await startServer({ bin: PLUS_BIN });
  t.after(() => server.stop());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const page = await newPage(browser, [/status of 502/]);
  await page.goto(server.base + '#token=' + server.token);
  await page.click('button:text-is("Explore with demo data")');
  await page.waitForSelector('h1:text-is("Overview")');
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Add vCenter…")');
  assert.equal(await page.isHidden('#vc-refresh'), true, 'nothing live to refresh yet');
  await page.fill('#vc-server', sim.SERVER);
  await page.fill('#vc-user', USER);
  await page.fill('#vc-pass', PASS);
  await page.click('#vc-add');
  await page.click('dialog[open] button:text-is("Trust and connect")');
  await page.waitForSelector('dialog[open] .vc-table tbody tr:nth-child(2)', { timeout: 30000 });
  assert.equal(await page.isVisible('#vc-refresh'), true);

  await sim.stop();
  await page.click('#vc-refresh');
  await page.waitForSelector(`dialog[open] tr.vc-failed:has-text("${sim.SERVER}") .vc-note:has-text("connection refused")`, { timeout: 30000 });
  await page.waitForSelector(`.lasting-notice[data-notice="sources-failed"]:has-text("${sim.SERVER}")`);
  assertClean(assert, page);
});
