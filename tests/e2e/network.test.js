// Network mode against a real server: a program on the core whose extension
// serves TLS with a certificate of its own and checks its accounts.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { assertClean, newPage, openBrowser, startUntil } from './helpers.js';

const BIN = process.env.KM_NETWORK_BIN ||
  path.join(path.dirname(process.env.KM_BIN || 'build/release/kestrelmark'), 'tests/edition/km_network_test_server');

async function startNetworkServer() {
  const proc = await startUntil(BIN, ['-demo', '-accounts', 'alice:wonderland'], /is serving at (https:\/\/localhost:\d+\/)/);
  return { url: proc.match[1], get output() { return proc.output; }, stop: () => proc.stop() };
}

test('network mode: sign in through the sign-in screen and see who is signed in', { skip: !fs.existsSync(BIN) }, async (t) => {
  const server = await startNetworkServer();
  const browser = await openBrowser({ ignoreHTTPSErrors: true });
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser, [/status of 401/]);
  await page.goto(server.url);
  await page.waitForSelector('h1:text-is("Sign in")');
  await page.fill('#login-user', 'alice');
  await page.fill('#login-pass', 'not-it');
  await page.click('button:text-is("Sign in")');
  await page.waitForSelector('.alert:text-is("Wrong username or password.")');
  await page.fill('#login-user', ' Alice ');
  await page.fill('#login-pass', 'wonderland');
  await page.click('button:text-is("Sign in")');
  await page.waitForSelector('h1:text-is("Overview")');
  const footer = await page.textContent('.footer');
  assert.match(footer, /Signed in as alice/);
  assert.match(server.output, /signed in.*user=alice/);
  assertClean(assert, page);
});
