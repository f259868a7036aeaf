// Paths that this program's own server does not take in link mode without an
// extension (edition modules, network sign-in, a failing start) are driven by
// answering those few requests in the browser; everything else is real.
import test from 'node:test';
import assert from 'node:assert/strict';
import { assertClean, newPage, openBrowser, startServer } from './helpers.js';

const MODULE = `
import { register } from '../plugins.js';
register({
  groups: ['Plus views'],
  actions: (app) => [
    { key: 'compare', node: app.h('button', { type: 'button', class: 'btn', id: 'ed-compare' }, 'Compare (edition)') },
    { key: 'history', place: 'more', label: 'Edition history', sub: 'From the edition', icon: 'history', run: () => app.toast('history ran') },
  ],
  overviewTop: (app) => app.h('p', { id: 'ed-top' }, 'Edition banner for ', app.info.source.server),
  connect: (app) => app.h('p', { id: 'ed-connect' }, 'Edition connect hook'),
});
`;

test('edition modules: safe paths only, hooks drawn, a failing module gives a notice', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 404/, /Failed to fetch dynamically imported module/]);
  const asked = [];
  await page.route('**/api/state', async (route) => {
    const res = await route.fetch();
    const st = await res.json();
    st.edition.scripts = ['/ext/../evil.js', 'https://evil.example/ext/x.js', '/ext/broken.js', '/ext/good.js'];
    await route.fulfill({ response: res, json: st });
  });
  await page.route('**/ext/**', async (route) => {
    const url = new URL(route.request().url());
    asked.push(url.pathname);
    if (url.pathname === '/ext/good.js') await route.fulfill({ status: 200, contentType: 'text/javascript', body: MODULE });
    else await route.fulfill({ status: 404, contentType: 'text/plain', body: 'no' });
  });
  await page.goto(server.base + '#token=' + server.token);
  await page.waitForSelector('h1:text-is("Overview")');
  assert.deepEqual(asked, ['/ext/broken.js', '/ext/good.js']);
  await page.waitForSelector('.toast:has-text("Could not load part of Kestrelmark Base: ")');
  assert.equal(await page.textContent('#ed-top'), 'Edition banner for vcsa01.northwind.example');
  // The edition's action replaced the Compare placeholder, and its menu
  // item replaced the History one.
  assert.equal(await page.locator('#ed-compare').count(), 1);
  assert.equal(await page.locator('.topbar button:has-text("Compare…")').count(), 0);
  await page.click('button[aria-label="More"]');
  const items = await page.locator('.menu .menu-item').allTextContents();
  assert.ok(items.some((i) => i.startsWith('Edition history')));
  assert.ok(!items.some((i) => i.startsWith('History…')));
  await page.click('.menu-item:has-text("Edition history")');
  await page.waitForSelector('.toast:has-text("history ran")');
  assertClean(assert, page);
});

test('network sign-in: a refused sign-in stays in the form, a good one opens the report', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 401/]);
  await page.route('**/api/auth', (route) => route.fulfill({ json: { edition: 'Base', mode: 'login' } }));
  let tries = 0;
  await page.route('**/api/login', async (route) => {
    const body = JSON.parse(route.request().postData());
    tries++;
    if (body.password !== 'right') await route.fulfill({ status: 401, json: { error: 'wrong user name or password' } });
    else await route.fulfill({ json: { token: server.token } });
  });
  await page.goto(server.base);
  await page.waitForSelector('h1:text-is("Sign in")');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-user');
  await page.fill('#login-user', '  alice  ');
  await page.fill('#login-pass', 'wrong');
  await page.click('button:text-is("Sign in")');
  await page.waitForSelector('.alert:text-is("wrong user name or password")');
  assert.equal(await page.inputValue('#login-pass'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-pass');
  await page.fill('#login-pass', 'right');
  await page.click('button:text-is("Sign in")');
  await page.waitForSelector('h1:text-is("Overview")');
  assert.equal(tries, 2);
  // In login mode the live log is not in the browser.
  await page.evaluate(() => { location.hash = '#/logs'; });
  await page.waitForSelector('p:has-text("This server’s log is in its service log")');
  assert.equal(await page.isDisabled('#filter'), true);
  assertClean(assert, page);
});

test('a failing start shows the start-failed screen, and Retry starts again', async (t) => {
  const server = await startServer({ demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 500/]);
  await page.route('**/api/state', (route) => route.fulfill({ status: 500, contentType: 'text/plain', body: 'boom' }));
  await page.goto(server.base + '#token=' + server.token);
  await page.waitForSelector('h1:text-is("Kestrelmark could not start")');
  assert.equal(await page.textContent('.alert'), '500 Internal Server Error');
  assert.equal(await page.locator('.footer').count(), 0);
  await page.unroute('**/api/state');
  await page.click('button:text-is("Retry")');
  await page.waitForSelector('h1:text-is("Overview")');
  assertClean(assert, page);
});
