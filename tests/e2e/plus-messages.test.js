// Messages after scheduled scans on the Schedules… page: mail needs the
// service's mail settings (the form says so), a webhook with its pinned
// certificate and shared secret gets a signed test message from "Send a test
// message", and the saved schedule shows whom it tells and when; a
// message's link to a kept scan opens the history on it.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { PLUS_BIN, assertClean, keptScans, newPage, openBrowser, signIn, startServer, startUntil, tmpDir } from './helpers.js';

const PEERS = path.resolve('tests/plus/notify/peers.py');
const SECRET = 'e2e-hook-secret';
const skip = !fs.existsSync(PLUS_BIN) ? 'the Plus program is not built' : false;

// A self-signed certificate for 127.0.0.1 and its SHA-256 fingerprint.
function certificate(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  const fp = execFileSync('openssl', ['x509', '-in', cert, '-noout', '-fingerprint', '-sha256']).toString();
  return { cert, key, fingerprint: fp.trim().split('=')[1] };
}

test('Schedules…: mail needs the mail settings, a webhook gets a signed test message, the card tells whom it tells', { skip }, async (t) => {
  const dir = tmpDir('km-msg-');
  const out = path.join(dir, 'hooks');
  fs.mkdirSync(out);
  const tls = certificate(dir);
  const hook = await startUntil('/usr/bin/python3', [PEERS, 'webhook', '0', tls.cert, tls.key, SECRET, out], /ready/)
    .catch(() => null);
  t.after(async () => { if (hook) await hook.stop(); });
  assert.ok(hook, 'the webhook receiver started');
  const server = await startServer({ bin: PLUS_BIN, demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); fs.rmSync(dir, { recursive: true, force: true }); });
  // The refused schedule is a 400 answer, which the browser reports.
  const page = await newPage(browser, [/status of 400 \(Bad Request\)/]);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  await page.click('button[aria-label="More"]');
  await page.click('.menu-item:has-text("Schedules…")');
  await page.waitForSelector('text=No schedules yet.');

  await page.click('button:text-is("New schedule")');
  await page.fill('input[name="server"]', 'vc1.example.com');
  await page.fill('input[name="username"]', 'audit');
  await page.fill('input[name="password"]', 'pw');
  await page.fill('input[name="recipients"]', 'ops@example.com');
  await page.click('button:text-is("Create schedule")');
  await page.waitForSelector('.sched-error:has-text("mail is not set up on this service")');
  await page.fill('input[name="recipients"]', '');

  const port = Number(fs.readFileSync(path.join(out, 'port'), 'utf8'));
  const url = `https://127.0.0.1:${port}/hook`;
  await page.click('button:text-is("Add a webhook")');
  await page.fill('input[name="webhookUrl"]', url);
  await page.fill('input[name="webhookFingerprint"]', tls.fingerprint);
  await page.fill('input[name="webhookSecret"]', SECRET);
  await page.selectOption('select[name="send"]', 'critical');
  await page.click('button:text-is("Send a test message")');
  await page.waitForSelector(`.sched-test .sched-ok:text-is("Webhook ${url}: sent")`);
  const meta = JSON.parse(fs.readFileSync(path.join(out, '1.json'), 'utf8'));
  assert.equal(meta.signatureValid, true);
  const body = JSON.parse(fs.readFileSync(path.join(out, '1.body'), 'utf8'));
  assert.equal(body.summary, 'test message for the scheduled scans of vc1.example.com');

  await page.click('button:text-is("Create schedule")');
  await page.waitForSelector('.sched-card');
  assert.equal(await page.textContent('.sched-card .sched-messages-line'), '1 webhook, only when there are new critical findings');
  const saved = await (await server.api('GET', '/api/plus/schedules')).json();
  assert.equal(saved.schedules[0].webhooks[0].signed, true);
  assert.ok(!JSON.stringify(saved).includes(SECRET), 'the secret is never sent back');
  assertClean(assert, page);
});

test('A message\'s link to a kept scan opens the history with that scan marked', { skip }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN, demo: true });
  const browser = await openBrowser();
  t.after(async () => { await browser.close(); await server.stop(); });
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Overview")');
  const kept = await server.api('POST', '/api/plus/history/keep');
  assert.ok(kept.ok, 'the demo scan is kept');
  const { scans } = await keptScans(server, 1);
  assert.equal(scans.length, 1);
  await page.evaluate((id) => { location.hash = '#/history/' + id; }, scans[0].id);
  await page.reload();
  await page.waitForSelector('dialog.history-dialog h2:text-is("Scan history and trends")');
  await page.waitForSelector(`dialog.history-dialog tr.history-picked[data-id="${scans[0].id}"]`);
  assertClean(assert, page);
});
