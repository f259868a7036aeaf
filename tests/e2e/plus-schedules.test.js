// Scheduled scans in the Plus program against the vSphere simulator: a
// schedule made on the Schedules… page is edited, paused and resumed, runs
// (Run now), lands in the history and in its folder without replacing the
// report on screen, and the page tells of it, shows its print report in a
// tab of its own and opens it in place of the report on request; one with a wrong password
// shows its error and keeps its next run; both are deleted. A schedule made
// from a report of two vCenters, each with its own password, keeps one scan
// of each.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { PLUS_BIN, SIM, assertClean, newPage, openBrowser, signIn, startServer, startSim, tmpDir } from './helpers.js';

const USER = 'auditor@vsphere.local';
const PASS = 'Kestrel pass 7!';
const skip = !fs.existsSync(PLUS_BIN) ? 'the Plus program is not built' : !SIM ? 'the vSphere simulator harness was not built' : false;

async function create(page, sim, { password, folder }) {
  await page.click('button:text-is("New schedule")');
  await page.fill('input[name="server"]', sim.SERVER);
  await page.fill('input[name="username"]', USER);
  await page.fill('input[name="password"]', password);
  await page.fill('input[name="fingerprint"]', sim.FINGERPRINT);
  await page.selectOption('select[name="every"]', 'weekly');
  await page.fill('input[name="time"]', '06:30');
  if (folder) {
    await page.check('input[name="workbook"]');
    await page.check('input[name="scanFile"]');
    await page.fill('input[name="folder"]', folder);
  }
  await page.click('button:text-is("Create schedule")');
  await page.waitForSelector('.sched-list');
}

test('Schedules…: create, edit, pause and resume a schedule, see it run into the history and the folder, delete it', { skip }, async (t) => {
  const sim = await startSim(['-model', 'vpx', '-user', USER, '-pass', PASS]);
  const server = await startServer({ bin: PLUS_BIN, demo: true });
  const browser = await openBrowser();
  const out = tmpDir('km-sched-');
  t.after(async () => { await browser.close(); await server.stop(); await sim.stop(); fs.rmSync(out, { recursive: true, force: true }); });
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');

  await page.click('button[aria-label="More"]');
  const item = page.locator('.menu-item:has-text("Schedules…")');
  assert.equal(await item.locator('.menu-sub').textContent(), 'Scans that run on their own');
  assert.equal(await item.locator('.plus-tag').count(), 0, 'the real action, not the placeholder');
  await item.click();
  await page.waitForSelector('dialog.sched-dialog h2:text-is("Scheduled scans")');
  assert.equal(await page.textContent('dialog.sched-dialog .dialog-text'), 'Scan and export hourly, daily or weekly while Kestrelmark is open.');
  await page.waitForSelector('text=No schedules yet.');

  await create(page, sim, { password: PASS, folder: out });
  const card = page.locator('.sched-card').first();
  assert.match(await card.textContent(), /Weekly on Monday at 06:30/);
  assert.match(await card.locator('.sched-status').textContent(), /^Next run \d{4}-\d{2}-\d{2} 06:30 /);
  assert.equal(await card.locator('.sched-result').textContent(), 'Not run yet');
  const active = async () => (await (await server.api('GET', '/api/state')).json()).ext.schedules.active;
  assert.equal(await active(), true);

  // Edit: the held password stays unless a new one is typed.
  await card.locator('button:text-is("Edit")').click();
  assert.equal(await page.getAttribute('input[name="password"]', 'placeholder'), 'Unchanged');
  await page.fill('input[name="time"]', '07:45');
  await page.click('dialog.sched-dialog button:text-is("Save")');
  await page.waitForSelector('.sched-card:has-text("Weekly on Monday at 07:45")');
  assert.match(await card.locator('.sched-status').textContent(), /^Next run \d{4}-\d{2}-\d{2} 07:45 /);
  // Pause and resume; paused, nothing keeps the program running.
  await card.locator('button:text-is("Pause")').click();
  await page.waitForFunction(() => document.querySelector('.sched-card .sched-status')?.textContent === 'Paused');
  assert.equal(await active(), false);
  await card.locator('button:text-is("Resume")').click();
  await page.waitForFunction(() => /^Next run /.test(document.querySelector('.sched-card .sched-status')?.textContent || ''));
  assert.equal(await active(), true);

  await card.locator('button:text-is("Run now")').click();
  await page.waitForFunction(() => /^Done /.test(document.querySelector('.sched-card .sched-result')?.textContent || ''), null, { timeout: 60000 });
  const vms = sim.model().vms.filter((v) => !v.Config?.Template).length;
  assert.match(await card.locator('.sched-result').textContent(), new RegExp(`: ${vms} VMs?, \\d+ hosts?$`));
  assert.match(await card.locator('.sched-status').textContent(), /^Next run /, 'the next run still comes');
  // The page hears of the run, which it did not open.
  await page.waitForSelector(`.toast-text:text-is("The scheduled scan of ${sim.SERVER} finished and is kept in History.")`, { timeout: 20000 });
  // The report on screen is still the one the user opened; the notice offers the run's.
  assert.equal((await (await server.api('GET', '/api/state')).json()).source.kind, 'demo');
  // Opening it asks first: the file to read, or the report replaced on purpose.
  await page.click('.toast button.toast-action:text-is("Open")');
  await page.waitForSelector('dialog.sched-result button:text-is("Download the scan file")');
  assert.equal((await (await server.api('GET', '/api/state')).json()).source.kind, 'demo');
  // Read: its print report opens in a tab of its own and the report on screen stays.
  const [tab, pdf] = await Promise.all([
    page.waitForEvent('popup'),
    page.waitForResponse((r) => /\/api\/plus\/history\/\d+\/pdf$/.test(r.url())),
    page.click('dialog.sched-result button:text-is("Read its report")')]);
  assert.equal(pdf.status(), 200);
  assert.equal(pdf.headers()['content-type'], 'application/pdf');
  await tab.waitForURL(/^blob:/);
  await tab.close();
  await page.waitForFunction(() => !document.querySelector('dialog.sched-result'));
  assert.equal((await (await server.api('GET', '/api/state')).json()).source.kind, 'demo');
  await page.waitForSelector('h1:text-is("Overview")', { state: 'attached' });
  await card.locator('button:text-is("Open result")').click();
  await page.click('dialog.sched-result button:text-is("Replace the report")');
  await page.waitForFunction(() => !document.querySelector('dialog.sched-dialog'));
  await page.waitForSelector('h1:text-is("Overview")');
  const opened = (await (await server.api('GET', '/api/state')).json()).source;
  assert.notEqual(opened.kind, 'demo');
  assert.equal(opened.server, sim.SERVER);
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Schedules…")');
  await page.waitForSelector('.sched-card');

  // Kept in the history and written into the folder, whole, under its names.
  const history = await (await server.api('GET', '/api/plus/history')).json();
  assert.equal(history.scans.length, 1);
  assert.equal(history.scans[0].server, sim.SERVER);
  assert.equal(history.scans[0].kind, 'live');
  const files = fs.readdirSync(out).sort();
  assert.equal(files.length, 2, files.join(' '));
  assert.match(files[0], /^kestrelmark-.+-all-\d{8}-\d{4}\.xlsx$/);
  assert.match(files[1], /^kestrelmark-.+-scan-\d{8}-\d{4}\.json$/);
  assert.equal(await card.locator('button:text-is("Open result")').count(), 1);
  // The password is held in memory only.
  const schedules = await (await server.api('GET', '/api/plus/schedules')).json();
  assert.ok(!JSON.stringify(schedules).includes(PASS));
  assert.equal(schedules.schedules[0].hasPassword, true);

  // A wrong password: the error on the schedule, and its next run still set.
  await create(page, sim, { password: 'not the password' });
  const failing = page.locator('.sched-card').nth(1);
  await failing.locator('button:text-is("Run now")').click();
  await page.waitForFunction(() => /^Failed /.test(document.querySelectorAll('.sched-card')[1]?.querySelector('.sched-result')?.textContent || ''), null, { timeout: 60000 });
  assert.match(await failing.locator('.sched-result').textContent(), /The user name or password was not accepted by 127\.0\.0\.1:\d+\./);
  assert.match(await failing.locator('.sched-status').textContent(), /^Next run /);

  // Delete both, each after a confirmation.
  for (let i = 0; i < 2; i++) {
    await page.locator('.sched-card').first().locator('button:text-is("Delete")').click();
    await page.waitForSelector('dialog.confirm h2:text-is("Delete this schedule?")');
    await page.click('dialog.confirm button:text-is("Delete")');
    await page.waitForFunction((n) => document.querySelectorAll('.sched-card').length === n, 1 - i);
  }
  await page.waitForSelector('text=No schedules yet.');
  assert.deepEqual((await (await server.api('GET', '/api/plus/schedules')).json()).schedules, []);
  assertClean(assert, page);
});

test('Schedules…: a schedule made from a report of two vCenters scans each and keeps one scan of each', { skip }, async (t) => {
  const simA = await startSim(['-model', 'vpx', '-user', USER, '-pass', PASS, '-instance-uuid', 'aaaaaaaa-0000-4000-8000-0000000000a1']);
  const simB = await startSim(['-model', 'vpx', '-user', USER, '-pass', PASS, '-instance-uuid', 'bbbbbbbb-0000-4000-8000-0000000000b2']);
  const server = await startServer({ bin: PLUS_BIN });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); await simA.stop(); await simB.stop(); });
  // The report: both vCenters, their certificates trusted.
  // Trusted as the page does: the certificate shown is the one confirmed.
  const trusted = async (path, sim) => {
    const body = { server: sim.SERVER, username: USER, password: PASS };
    const shown = await server.api('POST', path, body);
    assert.equal(shown.status, 502);
    return server.api('POST', path, { ...body, fingerprint: (await shown.json()).certificate.fingerprint });
  };
  const first = await trusted('/api/connect', simA);
  assert.ok(first.status === 200 || first.status === 202, await first.text());
  for (let i = 0; i < 600 && !(await (await server.api('GET', '/api/state')).json()).loaded; i++) await new Promise((r) => setTimeout(r, 100));
  const added = await trusted('/api/plus/sources/connect', simB);
  assert.equal(added.status, 200, await added.text());

  const page = await newPage(browser, [/status of 400/]);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Schedules…")');
  await page.waitForSelector('text=No schedules yet.');
  await page.click('button:text-is("New schedule")');
  await page.fill('input[name="username"]', USER);
  await page.click('button:text-is("Cover the 2 vCenters of this report")');
  assert.equal(await page.inputValue('input[name="server"]'), simA.SERVER);
  assert.deepEqual(await page.locator('input[name="sourceServer"]').evaluateAll((els) => els.map((e) => e.value)), [simB.SERVER]);
  assert.equal(await page.inputValue('input[name="sourceUsername"]'), USER);
  await page.fill('input[name="password"]', PASS);
  // Each vCenter needs its own password.
  await page.click('button:text-is("Create schedule")');
  await page.waitForSelector(`.sched-error:text-is("password is required for ${simB.SERVER}")`);
  await page.fill('input[name="sourcePassword"]', PASS);
  await page.click('button:text-is("Create schedule")');
  await page.waitForSelector('.sched-list');
  const card = page.locator('.sched-card').first();
  assert.match(await card.locator('.sched-title').textContent(), new RegExp(`and ${simB.SERVER.replace(/[.]/g, '\\.')} as `));
  const made = (await (await server.api('GET', '/api/plus/schedules')).json()).schedules[0];
  assert.deepEqual(made.sources, [{ server: simB.SERVER, username: USER, fingerprint: '' }]);
  assert.equal(made.hasPassword, true);

  const keptBefore = (await (await server.api('GET', '/api/plus/history')).json()).scans.length;
  await card.locator('button:text-is("Run now")').click();
  await page.waitForFunction(() => /^Done /.test(document.querySelector('.sched-card .sched-result')?.textContent || ''), null, { timeout: 60000 });
  const vms = simA.model().vms.filter((v) => !v.Config?.Template).length + simB.model().vms.filter((v) => !v.Config?.Template).length;
  assert.match(await card.locator('.sched-result').textContent(), new RegExp(`: ${vms} VMs, `));
  // One scan of each vCenter kept by the run, newest first.
  let history;
  for (let i = 0; i < 100; i++) {
    history = await (await server.api('GET', '/api/plus/history')).json();
    if (history.scans.length >= keptBefore + 2) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(history.scans.length, keptBefore + 2);
  assert.deepEqual(history.scans.slice(0, 2).map((k) => k.server).sort(), [simA.SERVER, simB.SERVER].sort());
  // With one vCenter down the other is still scanned, and the card says which could not be.
  await simB.stop();
  await card.locator('button:text-is("Run now")').click();
  await page.waitForFunction(() => /^Partly done /.test(document.querySelector('.sched-card .sched-result')?.textContent || ''), null, { timeout: 60000 });
  assert.match(await card.locator('.sched-result').textContent(), new RegExp(`VMs?, \\d+ hosts?\\. Could not scan ${simB.SERVER.replace(/[.]/g, '\\.')}: `));
  // Still the report of both on screen.
  const sources = (await (await server.api('GET', '/api/plus/sources')).json()).sources;
  assert.equal(sources.length, 2);
  assertClean(assert, page);
});
