import test from 'node:test';
import assert from 'node:assert/strict';
import { assertClean, newPage, openBrowser, signIn, startServer } from './helpers.js';

const rootTheme = (page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));

test('the theme: local before sign-in, saved by the server after, kept over a reload', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  const prefPosts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/prefs') && r.method() === 'POST') prefPosts.push(r.postData()); });

  // Before signing in (the locked screen) a change applies to the page only.
  await page.goto(server.base);
  await page.waitForSelector('h1:text-is("Open Kestrelmark from its terminal link")');
  assert.equal(await page.getAttribute('html', 'data-prefs'), 'server');
  await page.click('.theme-switch button:text-is("Light")');
  assert.equal(await rootTheme(page), 'light');
  assert.deepEqual(prefPosts, []);

  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await rootTheme(page), null, 'the saved theme is still system');
  await page.click('.theme-switch button:text-is("Dark")');
  assert.equal(await rootTheme(page), 'dark');
  assert.equal(await page.getAttribute('.theme-switch button:text-is("Dark")', 'aria-pressed'), 'true');
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(prefPosts, ['{"theme":"dark"}']);
  const prefs = await (await server.api('GET', '/api/prefs')).json();
  assert.equal(prefs.theme, 'dark');

  // The server serves the page with the theme, so there is no flash.
  await page.reload();
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await rootTheme(page), 'dark');
  const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(bg, 'rgb(17, 21, 19)');
  await page.click('.theme-switch button:text-is("System")');
  assert.equal(await rootTheme(page), null);
  assertClean(assert, page);
});

test('the live log shows new lines and filters them', async (t) => {
  const server = await startServer({ demo: true, verbose: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.click('.nav-group-head:has-text("Kestrelmark")');
  await page.click('.nav-item:has-text("Live log")');
  await page.waitForSelector('.log-row');
  assert.equal(new URL(page.url()).hash, '#/logs');
  assert.equal(await page.getAttribute('#filter', 'placeholder'), 'Filter log lines…');
  // A request the page did not make appears as a new line on its own.
  const marker = '/api/e2e-marker-' + Date.now();
  await (await server.api('GET', marker)).arrayBuffer();
  await page.waitForSelector(`.log-row:has-text("${marker}")`, { timeout: 6000 });
  await page.fill('#filter', 'e2e-marker');
  assert.equal(await page.locator('.log-row').count(), 1);
  await page.click('.segmented button:text-is("Error")');
  assert.equal(await page.textContent('.log-list'), 'No log lines match.');
  await page.click('.segmented button:text-is("Debug")');
  assert.equal(await page.locator('.log-row').count(), 1);
  assert.match(await page.textContent('.log-row .log-time'), /^\d{2}:\d{2}:\d{2}\.\d{3}$/);
  // Pause stops the polling; leaving the page stops it too.
  await page.click('button:text-is("Pause")');
  await page.click('.nav-overview');
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(await page.inputValue('#filter'), '', 'a route change clears the filter');
  assertClean(assert, page);
});

test('Quit stops the program with exit code 0 and shows the stopped screen', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  // The server may close the connection as it stops; Chromium reports that.
  const page = await newPage(browser, [/ERR_CONNECTION|ERR_EMPTY_RESPONSE|Failed to fetch/]);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.click('.footer button:text-is("Quit")');
  await page.waitForSelector('dialog[open] h2:text-is("Quit Kestrelmark?")');
  await page.click('dialog[open] button:text-is("Quit")');
  await page.waitForSelector('h1:text-is("Kestrelmark has stopped")');
  assert.equal(await page.textContent('.card .muted'), 'You can close this tab. Start Kestrelmark again to scan more.');
  const { code } = await server.exited;
  assert.equal(code, 0);
  assert.match(server.stdout, /\nShutting down…\n/);
  assertClean(assert, page);
});

test('a Quit that the server refuses keeps the page; one whose connection drops shows the stopped screen', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 501/, /ERR_CONNECTION_RESET/]);
  let quits = 0;
  await page.route('**/api/quit', (route) => {
    quits++;
    if (quits === 1) return route.fulfill({ status: 501, json: { error: 'quit is not available' } });
    return route.abort('connectionreset');
  });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  const quit = async () => {
    await page.click('.footer button:text-is("Quit")');
    await page.click('dialog[open] button:text-is("Quit")');
  };
  await quit();
  await page.waitForSelector('.toast:has-text("quit is not available")');
  assert.equal(await page.locator('h1:text-is("Kestrelmark has stopped")').count(), 0);
  assert.equal(await page.locator('.frame').count(), 1);
  await quit();
  await page.waitForSelector('h1:text-is("Kestrelmark has stopped")');
  assert.equal(quits, 2);
  assertClean(assert, page);
});

test('the heartbeat pings every 30 seconds while signed in', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  const pings = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/ping')) pings.push(r.method()); });
  await page.clock.install();
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  // The installed clock still moves with real time, so a slow sign-in can
  // use up some of the first interval: leave room for it on each side.
  await page.clock.runFor(25000);
  assert.equal(pings.length, 0);
  await page.clock.runFor(6000);
  await new Promise((r) => setTimeout(r, 200));
  assert.deepEqual(pings, ['POST']);
  await page.clock.runFor(30000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(pings.length, 2);
  assertClean(assert, page);
});

test('the live log keeps the newest 5,000 entries and asks again at once after a full page', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  const asked = [];
  await page.route('**/api/logs?**', (route) => {
    const after = Number(new URL(route.request().url()).searchParams.get('after'));
    asked.push(after);
    const entries = [];
    if (after < 6000) {
      for (let s = after + 1; s <= after + 1000; s++) {
        entries.push({ seq: s, time: '2026-03-01T14:05:00.25Z', level: s % 2 ? 'INFO' : 'DEBUG', msg: 'line ' + s, attrs: s === 6000 ? 'k="<i>v</i>"' : '' });
      }
    }
    return route.fulfill({ json: { entries, last: entries.length ? after + 1000 : after } });
  });
  await signIn(page, server, '#/logs');
  await page.waitForSelector('.log-row:has-text("line 6000")');
  assert.deepEqual(asked.slice(0, 7), [0, 1000, 2000, 3000, 4000, 5000, 6000]);
  assert.equal(await page.locator('.log-row').count(), 5000);
  assert.equal(await page.textContent('.log-row .log-msg'), 'line 1001');
  assert.equal(await page.textContent('.log-row:last-child .log-attrs'), 'k="<i>v</i>"');
  assert.equal(await page.locator('.log-list i').count(), 0);
  await page.click('.segmented button:text-is("Info")');
  assert.equal(await page.locator('.log-row').count(), 2500);
  assertClean(assert, page);
});

test('without a preferences store the browser keeps the theme and Recent', async (t) => {
  const server = await startServer({ noConfig: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  const prefPosts = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/prefs')) prefPosts.push(r.method()); });
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  assert.equal(await page.getAttribute('html', 'data-prefs'), null);
  await page.click('.theme-switch button:text-is("Dark")');
  assert.equal(await page.evaluate(() => localStorage.getItem('kestrelmark.theme')), 'dark');
  // Recent from this browser's storage: only valid entries, at most five.
  await page.evaluate(() => localStorage.setItem('kestrelmark.recent', JSON.stringify([
    { server: 'a.example', username: 7 },
    ...[1, 2, 3, 4, 5, 6].map((i) => ({ server: 'vc' + i + '.example', username: 'u' + i, fingerprint: 'AA:BB' })),
  ])));
  await page.reload();
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  assert.equal(await rootTheme(page), 'dark');
  assert.deepEqual(await page.locator('.recent-item .mono').allTextContents(), ['vc1.example', 'vc2.example', 'vc3.example', 'vc4.example', 'vc5.example']);
  assert.deepEqual(prefPosts, []);
  assertClean(assert, page);
});
