// Two people signed in to the team service at once, each in a browser of
// their own: what one does to the shared report reaches the other's page as
// a notice naming who did it, and that page shows the report as it now is;
// the confirmation says who else it affects; the Team activity page lists
// who did what.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { PLUS_BIN, assertClean, newPage, openBrowser, startUntil, tmpDir } from './helpers.js';

const PASSES = { ops1: 'first operator pass', ops2: 'second operator pass' };

async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

async function startService() {
  const home = tmpDir('km-team-');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const users = path.join(home, 'users');
  for (const [name, pass] of Object.entries(PASSES)) {
    const add = spawnSync(PLUS_BIN, ['user', 'add', name, '-users', users], { env, input: pass + '\n' });
    assert.equal(add.status, 0, String(add.stderr));
  }
  const port = await freePort();
  const proc = await startUntil(PLUS_BIN, ['-network', '-listen', `127.0.0.1:${port}`, '-host', 'localhost', '-users', users],
    /is serving at (https:\/\/localhost:\d+\/)/, { env });
  return {
    url: proc.match[1],
    async stop() {
      await proc.stop();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

async function signIn(browser, url, name) {
  const page = await newPage(browser);
  await page.goto(url);
  await page.waitForSelector('h1:text-is("Sign in")');
  await page.fill('#login-user', name);
  await page.fill('#login-pass', PASSES[name]);
  await page.click('button:text-is("Sign in")');
  return page;
}

test('team service: a close by one user reaches the other page as a notice, with the connect screen', {
  skip: !fs.existsSync(PLUS_BIN) ? 'the Plus program was not built' : false,
}, async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const one = await openBrowser({ ignoreHTTPSErrors: true });
  t.after(() => one.close());
  const two = await openBrowser({ ignoreHTTPSErrors: true });
  t.after(() => two.close());

  const ops1 = await signIn(one, service.url, 'ops1');
  await ops1.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  // Schedules and History are there before anything is open.
  await ops1.waitForSelector('button:text-is("Schedules")');
  await ops1.waitForSelector('button:text-is("History")');
  // The service writes schedule outputs only under its schedule folder, by
  // relative path: the form says so and shows a relative example.
  await ops1.click('button:text-is("Schedules")');
  await ops1.click('dialog.sched-dialog button:text-is("New schedule")');
  assert.equal(await ops1.getAttribute('input[name="folder"]', 'placeholder'), 'scans/weekly');
  assert.equal(await ops1.textContent('.sched-folder-hint'), 'A folder under the service\'s schedule folder, by its relative path.');
  await ops1.keyboard.press('Escape');
  await ops1.waitForSelector('dialog.sched-dialog', { state: 'detached' });
  await ops1.click('button:text-is("Explore with demo data")');
  await ops1.waitForSelector('h1:text-is("Overview")');
  await ops1.evaluate(() => { location.hash = '#/view/vms'; });
  await ops1.waitForSelector('h1.view-title:has-text("Virtual Machines")');

  const ops2 = await signIn(two, service.url, 'ops2');
  await ops2.waitForSelector('h1:text-is("Overview")');
  await ops2.click('button[aria-label="More"]');
  await ops2.click('.menu-item:has-text("Close scan")');
  await ops2.waitForSelector('dialog[open] h2:text-is("Close this scan?")');
  assert.equal(await ops2.textContent('dialog[open] .dialog-text'),
    'This closes the report for everyone signed in: ops1, ops2. Anything not exported or saved with "Save scan" will be gone.');
  await ops2.click('dialog[open] button:text-is("Close scan")');
  await ops2.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');

  // The other page hears of it, and shows what there is now.
  await ops1.waitForSelector('.toast-text:text-is("ops2 closed the scan.")');
  await ops1.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  await ops1.click('.toast button[aria-label="Dismiss"]');
  assert.equal(await ops1.locator('.toast').count(), 0);
  // The one who did it is not told of it.
  assert.equal(await ops2.locator('.toast-text:has-text("ops2 closed")').count(), 0);

  // Team activity: who did what, newest first.
  await ops1.click('button:text-is("Team activity")');
  await ops1.waitForSelector('dialog[open] h2:text-is("Team activity")');
  await ops1.waitForSelector('dialog[open] .activity-table tbody tr');
  const rows = await ops1.locator('dialog[open] .activity-table tbody tr').allTextContents();
  assert.match(rows[0], /ops2closed the scan/);
  assert.ok(rows.some((r) => /ops1opened the demo data/.test(r)), rows.join('|'));
  assert.ok(rows.some((r) => /ops2signed in/.test(r)), rows.join('|'));
  assertClean(assert, ops1);
  assertClean(assert, ops2);
});
