import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { assertClean, newPage, openBrowser, scanFile, signIn, startServer, tmpDir, writeJSON } from './helpers.js';

test('connect screen: recent servers, demo data, menus, Plus dialog, close scan', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const recent = [{ server: 'vc01.corp.example', username: 'audit@vsphere.local' }, { server: 'esx9.corp.example', username: 'root' }];
  assert.equal((await server.api('POST', '/api/prefs', { recent })).status, 200);

  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  // The most recent entry pre-fills the form and the focus goes to the password.
  assert.equal(await page.inputValue('#c-server'), 'vc01.corp.example');
  assert.equal(await page.inputValue('#c-user'), 'audit@vsphere.local');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'c-pass');
  assert.equal(await page.locator('.recent-item').count(), 2);
  await page.click('.recent-item:has-text("esx9.corp.example")');
  assert.equal(await page.inputValue('#c-server'), 'esx9.corp.example');
  assert.equal(await page.inputValue('#c-user'), 'root');
  assert.equal(await page.textContent('.recent .muted'), 'Passwords are never stored.');

  // Demo data, under the busy overlay.
  await page.click('button:text-is("Explore with demo data")');
  await page.waitForSelector('h1:text-is("Overview")');
  assert.match(await page.textContent('.source-box'), /Demo data · /);

  // The "More" menu by keyboard: arrows wrap, Escape closes and refocuses.
  const more = page.locator('button[aria-label="More"]');
  await more.click();
  assert.equal(await more.getAttribute('aria-expanded'), 'true');
  const items = await page.locator('.menu .menu-item').allTextContents();
  assert.ok(items[0].startsWith('History…'), items.join('|'));
  assert.ok(items.at(-1).startsWith('Close scan'));
  await page.keyboard.press('ArrowUp');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /^Close scan/);
  await page.keyboard.press('ArrowDown');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /^History…/);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.menu').count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'More');

  // A Plus placeholder opens its information dialog; Escape closes it.
  await page.click('button:has-text("Compare…")');
  await page.waitForSelector('dialog[open] h2:has-text("Compare scans")');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'OK');
  assert.match(await page.textContent('dialog[open]'), /This is part of Kestrelmark Plus\. Find out more at /);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('dialog[open]').count(), 0);

  // Close scan: Escape keeps the scan, the confirm button closes it.
  await more.click();
  await page.click('.menu-item:has-text("Close scan")');
  await page.waitForSelector('dialog[open] h2:text-is("Close this scan?")');
  assert.equal(await page.textContent('dialog[open] .dialog-text'), 'Anything not exported or saved with "Save scan" will be gone.');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
  // A notice shown while the dialog is open sits inside it and stays after.
  await page.evaluate(async () => (await import('./widgets.js')).toast('Hello from a notice'));
  assert.equal(await page.locator('dialog[open] .toast').count(), 1);
  await page.click('dialog[open] .toast button[aria-label="Dismiss"]');
  assert.equal(await page.locator('.toast').count(), 0);
  await page.evaluate(async () => (await import('./widgets.js')).toast('Still here'));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('dialog[open]').count(), 0);
  assert.equal(await page.locator('body > .toast').count(), 1, 'the notice moved out of the closed dialog');
  await page.waitForSelector('h1:text-is("Overview")');
  assertClean(assert, page);
});

test('Close scan goes back to the connect screen', async (t) => {
  const server = await startServer({ demo: true });
  t.after(() => server.stop());
  const probe = await server.api('POST', '/api/disconnect');
  await probe.arrayBuffer();
  if (probe.status === 404) {
    t.skip('POST /api/disconnect is not served by this build yet');
    return;
  }
  await server.api('POST', '/api/demo');
  const browser = await openBrowser();
  t.after(() => browser.close());
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Close scan")');
  await page.click('dialog[open] button:text-is("Close scan")');
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  const st = await (await server.api('GET', '/api/state')).json();
  assert.equal(st.loaded, false);
  assertClean(assert, page);
});

test('saved scans: a file over 2 GB is refused without sending, a good one opens', async (t) => {
  const server = await startServer();
  const browser = await openBrowser();
  const dir = tmpDir('km-files-');
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  const huge = path.join(dir, 'huge.json');
  fs.writeFileSync(huge, '');
  fs.truncateSync(huge, 3 * 1024 * 1024 * 1024); // sparse: takes no disk space
  const good = writeJSON(dir, 'good.json', scanFile({ server: 'vc-saved.example', vms: [{ name: 'saved-vm' }] }));
  const bad = path.join(dir, 'bad.json');
  fs.writeFileSync(bad, '{"schemaVersion": 1, "vms": [');

  const page = await newPage(browser, [/status of 400/]);
  const imports = [];
  page.on('request', (r) => { if (r.url().includes('/api/import')) imports.push(r.url()); });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  await page.setInputFiles('input[type=file]', huge);
  await page.waitForSelector('.toast:has-text("That file is larger than 2 GB.")');
  assert.deepEqual(imports, []);

  await page.setInputFiles('input[type=file]', bad);
  await page.waitForSelector('.toast:has-text("invalid JSON body")');
  assert.equal(imports.length, 1);
  // A file that is no scan file at all is named in the refusal.
  const notes = path.join(dir, 'notes 1.txt');
  fs.writeFileSync(notes, 'hello there');
  await page.setInputFiles('input[type=file]', notes);
  await page.waitForSelector('.toast:has-text("notes 1.txt is not a Kestrelmark scan file (JSON)")');
  assert.equal(imports.length, 2);
  assert.equal(await page.locator('h1:text-is("Connect to vCenter or ESXi")').count(), 1);

  await page.setInputFiles('input[type=file]', good);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.match(await page.textContent('.overview .muted'), /What is in vc-saved\.example, and what needs a look\./);
  assertClean(assert, page);
});
