// The team service of the Plus program, with nothing stubbed: an account made
// with `user add`, the service over HTTPS with its own certificate, a person
// signing in through the sign-in screen, connecting to the simulator (the one
// vCenter allowed) and browsing the report.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { PLUS_BIN, SIM, assertClean, newPage, openBrowser, startSim, startUntil, tmpDir } from './helpers.js';

const USER = 'auditor@vsphere.local';
const PASS = 'Kestrel pass 7!';
const ACCOUNT_PASS = 'a team password 42';

async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

async function startService(servers) {
  const home = tmpDir('km-service-');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const users = path.join(home, 'users');
  const add = spawnSync(PLUS_BIN, ['user', 'add', 'carol', '-users', users], { env, input: ACCOUNT_PASS + '\n' });
  assert.equal(add.status, 0, String(add.stderr));
  const port = await freePort();
  const proc = await startUntil(PLUS_BIN, ['-network', '-listen', `127.0.0.1:${port}`, '-host', 'localhost',
    '-users', users, '-servers', servers], /is serving at (https:\/\/localhost:\d+\/)/, { env });
  return {
    url: proc.match[1],
    get output() { return proc.output; },
    async stop() {
      await proc.stop();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

test('team service: sign in, connect to the allowed vCenter, browse the report', {
  skip: !SIM ? 'no simulator harness' : !fs.existsSync(PLUS_BIN) ? 'the Plus program was not built' : false,
}, async (t) => {
  const sim = await startSim(['-model', 'vpx', '-user', USER, '-pass', PASS]);
  t.after(() => sim.stop());
  const service = await startService(sim.SERVER);
  t.after(() => service.stop());
  const browser = await openBrowser({ ignoreHTTPSErrors: true });
  t.after(() => browser.close());
  const model = sim.model();

  // The certificate prompt answers 502 and the wrong password 401.
  const page = await newPage(browser, [/status of 401/, /status of 502/]);
  await page.goto(service.url);
  await page.waitForSelector('h1:text-is("Sign in")');
  await page.fill('#login-user', 'carol');
  await page.fill('#login-pass', 'not the password');
  await page.click('button:text-is("Sign in")');
  await page.waitForSelector('.alert:text-is("Wrong username or password.")');
  await page.fill('#login-pass', ACCOUNT_PASS);
  await page.click('button:text-is("Sign in")');
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  assert.match(await page.textContent('.footer'), /Signed in as carol/);

  await page.fill('#c-server', sim.SERVER);
  await page.fill('#c-user', USER);
  await page.fill('#c-pass', PASS);
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector('.trust h2:text-is("Check this certificate")');
  assert.equal(await page.textContent('.trust dd.mono'), sim.FINGERPRINT);
  await page.click('button:text-is("Trust and connect")');
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 30000 });

  // The report of the simulator's estate: every VM listed.
  await page.evaluate(() => { location.hash = '#/view/vms'; });
  await page.waitForSelector('h1.view-title:has-text("Virtual Machines")');
  await page.waitForSelector('tbody tr[data-row]');
  const names = await page.locator('tbody tr[data-row] td:first-child').allTextContents();
  assert.deepEqual(names.sort(), model.vms.map((v) => v.Name).sort());
  assert.match(service.output, /signed in.*user=carol/);
  assertClean(assert, page);
});
