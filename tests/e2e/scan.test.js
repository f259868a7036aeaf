// The connect form against answers shaped as the scan endpoints give them:
// an untrusted certificate, a long scan that is followed, a cancelled scan.
// The loading itself is real (the demo estate stands in for the scan).
import test from 'node:test';
import assert from 'node:assert/strict';
import { assertClean, newPage, openBrowser, signIn, startServer } from './helpers.js';

const FP = Array.from({ length: 32 }, (_, i) => (i * 7 % 256).toString(16).toUpperCase().padStart(2, '0')).join(':');
const HOST = 'vc-x.example';

function untrusted(fingerprint, changed) {
  return {
    status: 502,
    json: {
      error: `This computer does not trust the certificate of ${HOST}. Check its fingerprint before you trust it.`,
      certificate: { host: HOST, fingerprint, subject: 'CN=<b>vc-x</b>', issuer: 'CN=Lab CA', notAfter: '2026-01-01', expired: true, changed },
    },
  };
}

test('connect: trust prompt, the trusted retry, a followed scan, and Recent', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 502/]);
  const connects = [];
  let polls = 0;
  await page.route('**/api/connect', async (route) => {
    const body = JSON.parse(route.request().postData());
    connects.push(body);
    if (!body.fingerprint) return route.fulfill(untrusted(FP, false));
    return route.fulfill({ status: 202, json: { scanning: true, id: '7', server: HOST } });
  });
  await page.route('**/api/scan?id=7', async (route) => {
    polls++;
    if (polls < 2) return route.fulfill({ status: 202, json: { scanning: true, id: '7', server: HOST } });
    const st = await server.api('POST', '/api/demo');
    return route.fulfill({ status: 200, json: await st.json() });
  });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  await page.fill('#c-server', `  ${HOST}  `);
  await page.fill('#c-user', ' admin@vsphere.local ');
  await page.fill('#c-pass', ' secret ');
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector('.trust h2:text-is("Check this certificate")');
  assert.deepEqual(connects[0], { server: HOST, username: 'admin@vsphere.local', password: ' secret ' });
  const trust = await page.textContent('.trust');
  assert.ok(trust.includes(FP));
  assert.ok(trust.includes('CN=<b>vc-x</b>'), 'certificate fields are text');
  assert.ok(trust.includes('2026-01-01 (expired)'));
  assert.ok(trust.includes(`Trusting pins this exact certificate for ${HOST}. Kestrelmark remembers it, and any other certificate is refused.`));
  assert.equal(await page.locator('.trust b').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Trust and connect');

  await page.click('button:text-is("Trust and connect")');
  await page.waitForSelector('.busy:has-text("Connecting to vc-x.example and scanning. Large environments can take a few minutes…")');
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), true, 'the page behind the overlay is inert');
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 10000 });
  assert.equal(await page.evaluate(() => document.getElementById('app').inert), false);
  assert.deepEqual(connects[1], { server: HOST, username: 'admin@vsphere.local', password: ' secret ', fingerprint: FP });
  assert.equal(polls, 2);
  const prefs = await (await server.api('GET', '/api/prefs')).json();
  assert.deepEqual(prefs.recent, [{ server: HOST, username: 'admin@vsphere.local' }]);
  assertClean(assert, page);
});

test('connect: a changed certificate, a bad fingerprint, and cancelling a scan', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 502/]);
  let mode = 'changed';
  const cancels = [];
  await page.route('**/api/connect', async (route) => {
    if (mode === 'changed') return route.fulfill(untrusted(FP, true));
    if (mode === 'bad') return route.fulfill(untrusted('ab:cd', false));
    return route.fulfill({ status: 202, json: { scanning: true, id: 'j 9', server: HOST } });
  });
  await page.route('**/api/scan?**', (route) => route.fulfill(cancels.length
    ? { status: 502, json: { error: 'The scan was cancelled.' } }
    : { status: 202, json: { scanning: true, id: 'j 9', server: HOST } }));
  await page.route('**/api/scan/cancel**', (route) => {
    cancels.push(new URL(route.request().url()).search);
    return route.fulfill({ status: 202, json: { scanning: true, id: 'j 9' } });
  });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  await page.fill('#c-server', HOST);
  await page.fill('#c-user', 'root');
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector(`.trust h2:text-is("The certificate of ${HOST} has changed")`);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel', 'a changed certificate focuses Cancel');
  assert.equal(await page.getAttribute('button:text-is("Replace trusted certificate")', 'class'), 'btn');
  await page.click('.trust button:text-is("Cancel")');
  assert.equal(await page.isHidden('.trust'), true);

  mode = 'bad';
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector('.toast:has-text("does not trust the certificate")');
  assert.equal(await page.isHidden('.trust'), true, 'no prompt for a fingerprint of the wrong form');

  mode = 'scan';
  await page.click('button:text-is("Connect and scan")');
  await page.waitForSelector('.busy button:text-is("Cancel")');
  await page.waitForTimeout(1300);
  await page.click('.busy button:text-is("Cancel")');
  assert.equal(await page.textContent('.busy button'), 'Cancelling…');
  assert.equal(await page.isDisabled('.busy button'), true);
  await page.waitForSelector('.toast:has-text("The scan was cancelled.")', { timeout: 8000 });
  assert.deepEqual(cancels, ['?id=j%209']);
  assert.equal(await page.locator('.busy').count(), 0);
  assert.equal(await page.isDisabled('button:text-is("Connect and scan")'), false);
  assertClean(assert, page);
});

test('a live scan: the pending file listing is watched, refresh rescans, a failed refresh drops Refresh', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 502/]);
  // The demo stands in for a live scan whose file listing is still running.
  let live = true;
  let pendingPolls = 2;
  await page.route('**/api/state', async (route) => {
    const res = await route.fetch();
    const st = await res.json();
    st.live = live;
    if (st.source) st.source.kind = 'live';
    if (pendingPolls > 0) {
      pendingPolls--;
      st.pending = ['files', 'orphans'];
    }
    await route.fulfill({ response: res, json: st });
  });
  let refreshes = 0;
  await page.route('**/api/refresh', async (route) => {
    refreshes++;
    if (refreshes === 1) return route.fulfill({ status: 202, json: { scanning: true, id: 'r1', server: 'vcsa01.northwind.example' } });
    live = false;
    return route.fulfill({ status: 502, json: { error: 'the vCenter session has expired' } });
  });
  await page.route('**/api/scan?id=r1', async (route) => {
    const st = await server.api('POST', '/api/demo');
    return route.fulfill({ status: 200, json: await st.json() });
  });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await page.isVisible('.pending-chip'), true);
  assert.equal(await page.textContent('.pending-chip'), 'Listing datastore files…');
  assert.match(await page.textContent('.source-box'), /Live · /);
  // A live scan's dot is in the accent colour.
  assert.equal(await page.$eval('.source-box .dot', (d) => getComputedStyle(d).backgroundColor), 'rgb(15, 118, 110)');
  // The next state without pending views ends the watch with a notice.
  await page.waitForSelector('.toast:has-text("Datastore files are ready. See Datastore files and Orphaned files.")', { timeout: 12000 });
  assert.equal(await page.isHidden('.pending-chip'), true);

  // Refresh from the top bar, followed to its end.
  const refresh = page.locator('.topbar button[aria-label="Refresh"]');
  assert.equal(await refresh.getAttribute('title'), 'Refresh: scan vcsa01.northwind.example again');
  await refresh.click();
  await page.waitForSelector('.busy:has-text("Rescanning vcsa01.northwind.example…")');
  await page.waitForSelector('.busy', { state: 'detached', timeout: 8000 });
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(refreshes, 1);

  // A refresh that ends the vCenter session: the frame no longer offers it.
  await page.locator('.topbar button[aria-label="Refresh"]').click();
  await page.waitForSelector('.toast:has-text("the vCenter session has expired")');
  assert.equal(await page.locator('.topbar button[aria-label="Refresh"]').count(), 0);
  assertClean(assert, page);
});

test('the pending watch backs off 6, 12 and 24 seconds after failed polls and gives up at the fourth', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 500/]);
  // The first state (start-up) lists pending views; every poll after it fails.
  let states = 0;
  await page.route('**/api/state', async (route) => {
    states++;
    if (states > 1) return route.fulfill({ status: 500, json: { error: 'state unavailable' } });
    const res = await route.fetch();
    const st = await res.json();
    st.pending = ['files', 'orphans'];
    return route.fulfill({ response: res, json: st });
  });
  // Time stands still from before start-up except when the test moves it,
  // so the watch starts at a known moment however slow the machine is.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  const polls = () => states - 1;
  const settle = () => new Promise((r) => setTimeout(r, 250));
  // Seconds after the watch started, and the failed polls seen by then.
  const steps = [[2.5, 0], [3.5, 1], [8.5, 1], [9.5, 2], [20.5, 2], [21.5, 3], [44.5, 3], [45.5, 4]];
  let at = 0;
  for (const [sec, want] of steps) {
    await page.clock.runFor(Math.round((sec - at) * 1000));
    at = sec;
    await settle();
    assert.equal(polls(), want, `failed polls after ${sec} s`);
  }
  // The fourth failure in a row stops the watch and shows the error.
  await page.waitForSelector('.toast:has-text("state unavailable")');
  await page.clock.runFor(60000);
  await settle();
  assert.equal(polls(), 4);
  assert.equal(await page.isVisible('.pending-chip'), true);
  assertClean(assert, page);
});
