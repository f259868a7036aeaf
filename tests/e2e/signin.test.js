import test from 'node:test';
import assert from 'node:assert/strict';
import { assertClean, newPage, openBrowser, startServer } from './helpers.js';

test('sign-in through the launch link, reload, and a second use of the link', async (t) => {
  const server = await startServer({ demo: true, launch: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const boot = await server.bootLink();
  assert.match(boot, /^http:\/\/127\.0\.0\.1:\d+\/#boot=[A-Za-z0-9_-]{43}$/);

  const page = await newPage(browser);
  const sessions = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/session')) sessions.push(r.url()); });
  await page.goto(boot);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(new URL(page.url()).hash, '#/overview', 'the launch code left the address bar');
  assert.equal(sessions.length, 1);
  const history = await page.evaluate(() => history.length);
  assert.ok(history >= 1);

  // A reload signs in again from session storage, without the code.
  await page.reload();
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(sessions.length, 1);
  assertClean(assert, page);

  // The same launch link in another tab is refused, and the token rotates:
  // the first tab is locked out on its next request.
  const other = await newPage(browser, [/status of 401/]);
  await other.goto(boot);
  await other.waitForSelector('h1:text-is("Open Kestrelmark from its terminal link")');
  const alert = await other.textContent('.alert');
  assert.match(alert, /^this link was already used, possibly by someone else; access has been reset/);
  page.allow(/status of 401/);
  await page.reload();
  await page.waitForSelector('h1:text-is("Open Kestrelmark from its terminal link")');
  assert.equal(await page.locator('.alert').count(), 0, 'a plain sign-out shows no reason');
  assert.match(server.stdout, /Access was reset\. Your new private link:/);
  assertClean(assert, other);
  assertClean(assert, page);
});

test('link fragments of the wrong form', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });

  const page = await newPage(browser);
  await page.goto(server.base + '#token=' + 'a'.repeat(31));
  await page.waitForSelector('h1:text-is("Open Kestrelmark from its terminal link")');
  assert.equal(await page.textContent('.alert'), 'This link is not valid.');
  assert.equal(new URL(page.url()).hash, '');

  // A fragment with another character is no link: it stays, and the token
  // already in session storage is used.
  await page.goto(server.base + '#token=' + server.token);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.goto(server.base + '#token=abc!');
  assert.equal(new URL(page.url()).hash, '#token=abc!');
  await page.reload();
  await page.waitForSelector('.frame');
  assertClean(assert, page);

  // Pasting the private link into an open tab starts over with it.
  const fresh = await newPage(browser);
  await fresh.goto(server.base);
  await fresh.waitForSelector('h1:text-is("Open Kestrelmark from its terminal link")');
  await fresh.evaluate((tok) => { location.hash = '#token=' + tok; }, server.token);
  await fresh.waitForSelector('h1:text-is("Overview")');
  assertClean(assert, fresh);
});
