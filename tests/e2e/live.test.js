// The whole live path with nothing stubbed: the real binary scans the vSphere
// simulator (vCenter model) through the browser client. Sign-in through the
// launch link, the connect form, the certificate prompt and its pin, the
// report, Refresh, Disconnect, a wrong password, and a connect that the pin
// lets straight through.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SIM, assertClean, newPage, openBrowser, startServer, startSim } from './helpers.js';

const USER = 'auditor@vsphere.local';
const PASS = 'Kestrel pass 7!';
const CONNECT = 'h1:text-is("Connect to vCenter or ESXi")';

test('live: connect to the simulator, trust and pin its certificate, refresh, disconnect, reconnect', {
  skip: SIM ? false : 'the vSphere simulator harness was not built next to the binary (no Go?); set KM_SIM to its path',
}, async (t) => {
  const sim = await startSim(['-model', 'vpx', '-user', USER, '-pass', PASS]);
  t.after(() => sim.stop());
  const server = await startServer({ launch: true });
  t.after(() => server.stop());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const model = sim.model();
  const vmNames = model.vms.map((v) => v.Name);
  assert.ok(vmNames.length > 0, 'the simulator has VMs');
  assert.match(sim.FINGERPRINT, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);

  // The two refusals this test provokes (the untrusted certificate and the
  // wrong password) are the only console errors allowed, and both must come
  // from POST /api/connect.
  const page = await newPage(browser, [/status of 502/]);
  const refused = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error' && /status of 502/.test(msg.text())) refused.push(new URL(msg.location().url).pathname);
  });
  const connects = [];
  page.on('response', (res) => {
    const u = new URL(res.url());
    if (u.pathname === '/api/connect' || u.pathname === '/api/refresh' || u.pathname === '/api/disconnect') {
      const req = res.request();
      connects.push({ path: u.pathname, status: res.status(), body: req.postData() ? JSON.parse(req.postData()) : null });
    }
  });

  // Sign in through the one-time launch link the program opened.
  await page.goto(await server.bootLink());
  await page.waitForSelector(CONNECT);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'c-server', 'no recent server: the focus is on Server');

  // First connect: the certificate is not trusted, so the prompt shows it.
  await page.fill('#c-server', sim.SERVER);
  await page.fill('#c-user', USER);
  await page.fill('#c-pass', PASS);
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector('.trust h2:text-is("Check this certificate")');
  assert.equal(await page.locator('.trust').isVisible(), true);
  assert.equal(await page.textContent('.trust dd.mono'), sim.FINGERPRINT);
  const trust = await page.textContent('.trust');
  assert.ok(trust.includes('This computer does not trust the certificate of 127.0.0.1. Check its fingerprint before you trust it.'), trust);
  assert.ok(trust.includes(`Trusting pins this exact certificate for ${sim.SERVER}. Kestrelmark remembers it, and any other certificate is refused.`), trust);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Trust and connect');
  assert.deepEqual(connects, [{ path: '/api/connect', status: 502, body: { server: sim.SERVER, username: USER, password: PASS } }]);
  assert.equal((await (await server.api('GET', '/api/state')).json()).loaded, false, 'nothing is loaded yet');

  // Trust it: the same request again with the fingerprint, and the report opens.
  await page.click('button:text-is("Trust and connect")');
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 20000 });
  assert.deepEqual(connects[1], { path: '/api/connect', status: 200, body: { server: sim.SERVER, username: USER, password: PASS, fingerprint: sim.FINGERPRINT } });
  const pins = fs.readFileSync(path.join(server.home, '.config', 'kestrelmark', 'pins.json'), 'utf8');
  assert.ok(pins.includes(sim.FINGERPRINT), 'the fingerprint is pinned: ' + pins);
  assert.ok(pins.includes(sim.SERVER), 'under the server with its port: ' + pins);
  assert.equal(await page.textContent('.source-box .source-server'), sim.SERVER);
  assert.match(await page.textContent('.source-box'), /Live · /);
  assert.match(await page.textContent('.overview .muted'), new RegExp(`What is in ${sim.SERVER.replace(/\./g, '\\.')}, and what needs a look\\.`));
  const overview = await (await server.api('GET', '/api/overview')).json();
  assert.equal(await page.locator('.tile').count(), overview.kpis.length);
  assert.equal(await page.locator('.tile').nth(0).locator('.tile-label').textContent(), 'Virtual machines');
  assert.equal(await page.locator('.tile').nth(0).locator('.tile-value').textContent(), String(vmNames.length));
  assert.equal(await page.locator('.host-tile').count(), model.hosts.length, 'one tile per simulator host');
  const first = await server.api('GET', '/api/state').then((r) => r.json());
  assert.equal(first.live, true);
  assert.equal(first.source.username, USER);
  assert.equal(first.source.apiType, 'VirtualCenter');

  // The VMs view lists the simulator's VMs by name.
  await page.evaluate(() => { location.hash = '#/view/vms'; });
  await page.waitForSelector('h1.view-title:has-text("Virtual machines")');
  await page.waitForSelector('tbody tr[data-row]');
  assert.equal(await page.locator('tbody tr[data-row]').count(), vmNames.length);
  const rows = (await page.locator('tbody').textContent());
  for (const name of vmNames) assert.ok(rows.includes(name), `VM ${name} is listed`);

  // Refresh scans again: a new collection time, the report stays live and
  // opens at the Overview.
  const refreshed = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/refresh');
  await page.click('button[aria-label="Refresh"]');
  await refreshed;
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 20000 });
  const again = await server.api('GET', '/api/state').then((r) => r.json());
  assert.deepEqual(connects.at(-1), { path: '/api/refresh', status: 200, body: null });
  assert.equal(again.live, true);
  assert.notEqual(again.source.collectedAt, first.source.collectedAt, 'the refresh collected again');
  assert.equal((server.stderr.match(/msg="scan complete"/g) || []).length, 2);
  await page.evaluate(() => { location.hash = '#/view/vms'; });
  await page.waitForSelector('tbody tr[data-row]');
  assert.equal(await page.locator('tbody tr[data-row]').count(), vmNames.length);

  // Disconnect: confirm, and the connect screen is back with the server remembered.
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Disconnect")');
  await page.waitForSelector('dialog[open] h2:text-is("Disconnect from vCenter?")');
  await page.click('dialog[open] button:text-is("Disconnect")');
  await page.waitForSelector(CONNECT);
  assert.deepEqual(connects.at(-1), { path: '/api/disconnect', status: 200, body: null });
  const gone = await server.api('GET', '/api/state').then((r) => r.json());
  assert.equal(gone.loaded, false);
  assert.equal(gone.live, false);
  assert.equal(await page.inputValue('#c-server'), sim.SERVER);
  assert.equal(await page.inputValue('#c-user'), USER);
  assert.equal(await page.inputValue('#c-pass'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'c-pass');
  assert.equal(await page.locator('.recent-item').count(), 1);

  // A wrong password: no certificate prompt (the pin holds), the server's
  // sign-in failure as a notice, and still the connect screen.
  await page.fill('#c-pass', 'not the password');
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector('.toast:has-text("not accepted")');
  const notice = await page.textContent('.toast:has-text("not accepted")');
  assert.ok(notice.includes(`The user name or password was not accepted by ${sim.SERVER}.`), notice);
  assert.deepEqual(connects.at(-1), { path: '/api/connect', status: 502, body: { server: sim.SERVER, username: USER, password: 'not the password' } });
  assert.equal(await page.locator('.trust').isVisible(), false, 'no certificate prompt');
  assert.equal(await page.locator(CONNECT).count(), 1);
  await page.click('.toast:has-text("not accepted") button[aria-label="Dismiss"]');

  // The right password goes straight through: no prompt, no fingerprint sent.
  await page.fill('#c-pass', PASS);
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 20000 });
  assert.deepEqual(connects.at(-1), { path: '/api/connect', status: 200, body: { server: sim.SERVER, username: USER, password: PASS } });
  assert.equal(await page.textContent('.source-box .source-server'), sim.SERVER);
  const last = await server.api('GET', '/api/state').then((r) => r.json());
  assert.equal(last.live, true);

  assert.deepEqual(refused, ['/api/connect', '/api/connect'], 'the only refusals are the two provoked ones');
  assert.equal(connects.filter((c) => c.status === 502).length, 2);
  assertClean(assert, page);
});
