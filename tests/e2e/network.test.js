// Network mode against a real server: a program on the core whose extension
// serves TLS with a certificate of its own and checks its accounts.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { assertClean, newPage, openBrowser } from './helpers.js';

const BIN = process.env.KM_NETWORK_BIN ||
  path.join(path.dirname(process.env.KM_BIN || 'build/release/kestrelmark'), 'tests/edition/km_network_test_server');

async function startNetworkServer() {
  const proc = spawn(BIN, ['-demo', '-accounts', 'alice:wonderland'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const deadline = Date.now() + 10000;
  let m;
  while (!(m = /is serving at (https:\/\/localhost:\d+\/)/.exec(out))) {
    if (Date.now() > deadline || proc.exitCode !== null) throw new Error('server did not start: ' + out);
    await new Promise((r) => setTimeout(r, 25));
  }
  return {
    url: m[1],
    get output() { return out; },
    async stop() {
      proc.kill('SIGTERM');
      await exited;
    },
  };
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
