// Progress on long work, with nothing stubbed: a large scan file uploads with
// the bytes sent of its size and can be cancelled; a small one goes on to
// "Reading the scan…" and opens; a live scan of the simulator that outlasts
// the connect request's wait shows its sections as they complete.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { SIM, assertClean, newPage, openBrowser, scanFile, signIn, startServer, startSim, tmpDir, writeJSON } from './helpers.js';

const CONNECT = 'h1:text-is("Connect to vCenter or ESXi")';
const MB = 1024 * 1024;

// Uploads on loopback are too fast to watch: Chromium's own network
// emulation holds them to a rate.
async function throttle(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
  return cdp;
}

// Every text the busy overlay's progress line shows, in order.
async function recordLines(page) {
  await page.evaluate(() => {
    window.kmLines = [];
    new MutationObserver(() => {
      const el = document.querySelector('.busy-line');
      const text = el && !el.hidden ? el.textContent : '';
      if (text && window.kmLines[window.kmLines.length - 1] !== text) window.kmLines.push(text);
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

function sentBytes(line) {
  const m = /^([\d.]+) (bytes|KB|MB) of 48 MB sent$/.exec(line);
  assert.ok(m, 'a progress line: ' + line);
  return Number(m[1]) * { bytes: 1, KB: 1024, MB }[m[2]];
}

test('opening a scan file: bytes sent of its size, Cancel stops a large upload, then Reading the scan…', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  const dir = tmpDir('km-upload-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  // A valid scan file of 48 MB: 24,000 VMs with long annotations.
  const note = 'x'.repeat(2048 - 64);
  const big = scanFile({ server: 'vc-big.example', vms: [] });
  const head = JSON.stringify(big).replace('"vms":[]', '"vms":[');
  const fd = fs.openSync(path.join(dir, 'big.json'), 'w');
  fs.writeSync(fd, head);
  let size = head.length;
  for (let i = 0; size < 48 * MB - 4096; i++) {
    const vm = (i ? ',' : '') + JSON.stringify({ name: 'big-vm-' + i, annotation: note });
    fs.writeSync(fd, vm);
    size += vm.length;
  }
  const tail = '],"hosts":[]}';
  fs.writeSync(fd, ' '.repeat(48 * MB - size - tail.length) + tail);
  fs.closeSync(fd);
  assert.equal(fs.statSync(path.join(dir, 'big.json')).size, 48 * MB);
  const small = writeJSON(dir, 'small.json', scanFile({ server: 'vc-small.example', vms: Array.from({ length: 3000 }, (_, i) => ({ name: 'small-vm-' + i, annotation: note })) }));

  // Cancelling aborts the request, which Chromium reports as a failed load.
  const page = await newPage(browser, [/net::ERR_/]);
  await signIn(page, server);
  await page.waitForSelector(CONNECT);
  const cdp = await throttle(page, 4 * MB);
  await recordLines(page);

  await page.setInputFiles('input[type=file]', path.join(dir, 'big.json'));
  await page.waitForSelector('.busy .busy-text:text-is("Opening big.json…")');
  await page.waitForFunction(() => window.kmLines.filter((l) => / of 48 MB sent$/.test(l) && !l.startsWith('0 bytes')).length >= 2);
  const bar = await page.$eval('.busy-bar', (el) => ({ hidden: el.hidden, value: el.value, max: el.max }));
  assert.equal(bar.hidden, false);
  assert.ok(bar.value > 0 && bar.value < 1, 'the bar stands between empty and full: ' + bar.value);
  const lines = await page.evaluate(() => window.kmLines);
  assert.equal(lines[0], '0 bytes of 48 MB sent');
  const sent = lines.map(sentBytes);
  for (let i = 1; i < sent.length; i++) assert.ok(sent[i] > sent[i - 1], 'the bytes sent only grow: ' + lines.join(' | '));
  assert.ok(sent[sent.length - 1] < 48 * MB);

  await page.click('.busy button:text-is("Cancel")');
  await page.waitForSelector('.busy', { state: 'detached' });
  assert.equal(await page.locator(CONNECT).count(), 1, 'the connect screen stays');
  assert.equal(await page.locator('.toast').count(), 0, 'a cancel is no error');
  assert.ok(!(await page.evaluate(() => window.kmLines)).includes('Reading the scan…'));
  const state = await (await server.api('GET', '/api/state')).json();
  assert.equal(state.loaded, false, 'nothing was opened');

  // A smaller file is sent whole, read, and opens.
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 8 * MB });
  await page.evaluate(() => { window.kmLines = []; });
  await page.setInputFiles('input[type=file]', small);
  await page.waitForSelector('h1:text-is("Overview")');
  const seen = await page.evaluate(() => window.kmLines);
  assert.match(seen[0], /^0 bytes of 5\.\d MB sent$/);
  assert.ok(seen.some((l) => /^[1-4]\.\d MB of 5\.\d MB sent$/.test(l)), 'progress on the way: ' + seen.join(' | '));
  assert.equal(seen[seen.length - 1], 'Reading the scan…');
  assert.match(await page.textContent('.overview .muted'), /What is in vc-small\.example/);
  assertClean(assert, page);
});

test('a live scan that outlasts the connect request shows its sections as they complete', {
  skip: SIM ? false : 'the vSphere simulator harness was not built next to the binary (no Go?); set KM_SIM to its path',
}, async (t) => {
  // The VMs' retrieval is held back beyond the 20 s the connect request
  // waits, so the browser follows the scan's job.
  const sim = await startSim(['-model', 'vpx', '-slow', 'VirtualMachine=26s']);
  t.after(() => sim.stop());
  const server = await startServer();
  t.after(() => server.stop());
  const browser = await openBrowser();
  t.after(() => browser.close());
  const model = sim.model();

  const page = await newPage(browser, [/status of 502/]);
  await signIn(page, server);
  await page.waitForSelector(CONNECT);
  await page.fill('#c-server', sim.SERVER);
  await page.fill('#c-user', 'auditor@vsphere.local');
  await page.fill('#c-pass', 'pw');
  await page.click('button:text-is("Connect and scan")');
  await page.click('.trust button:text-is("Trust and connect")');
  await page.waitForSelector('.busy .busy-text:text-is("Connecting to ' + sim.SERVER + ' and scanning. Large environments can take a few minutes…")');
  const line = page.locator('.busy .busy-line');
  await line.waitFor({ timeout: 30000 });
  const text = await line.textContent();
  const m = /^Clusters (\d+)\/\1 · Datastores (\d+)\/\2 · Distributed switches (\d+)\/\3 · Port groups (\d+)\/\4 · Hosts (\d+)\/\5 · Resource pools (\d+)\/\6 · VMs 0\/(\d+) · …$/.exec(text);
  assert.ok(m, 'the sections so far: ' + text);
  assert.equal(Number(m[5]), model.hosts.length);
  assert.equal(Number(m[7]), model.vms.length, 'the VMs are counted before they are collected');
  await page.waitForSelector('h1:text-is("Overview")', { timeout: 30000 });
  assertClean(assert, page);
});
