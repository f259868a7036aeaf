// Shared pieces of the browser tests: the real binary on a loopback port, a
// headless Chromium through playwright-core, and checks that fail a test on
// any console error or Content-Security-Policy violation.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const BIN = process.env.KM_BIN || path.resolve('build/release/kestrelmark');
// The Plus edition's program, built next to the Base one.
export const PLUS_BIN = process.env.KM_PLUS_BIN || path.join(path.dirname(BIN), 'kestrelmark-plus');
const CHROMIUM = process.env.KM_CHROMIUM || '/usr/bin/chromium';

export function tmpDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// startServer runs the program with its own configuration folder. With
// launch, a stand-in for xdg-open records the one-time launch link the
// program asks the browser to open.
export async function startServer({ demo = false, launch = false, verbose = false, noConfig = false, extra = [], bin = BIN } = {}) {
  const home = tmpDir('km-home-');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  // Without a configuration folder the browser keeps the preferences.
  if (noConfig) {
    delete env.HOME;
    delete env.XDG_CONFIG_HOME;
  }
  const launchFile = path.join(home, 'launch.txt');
  if (launch) {
    const bin = path.join(home, 'bin');
    fs.mkdirSync(bin);
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${launchFile}'\n`, { mode: 0o755 });
    env.PATH = bin + ':' + env.PATH;
  }
  const args = [];
  if (!launch) args.push('-no-browser');
  if (demo) args.push('-demo');
  if (verbose) args.push('-verbose');
  args.push(...extra);
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 10000;
  let m;
  while (!(m = /(http:\/\/127\.0\.0\.1:\d+\/)#token=([A-Za-z0-9_-]+)/.exec(stdout))) {
    if (Date.now() > deadline || proc.exitCode !== null) throw new Error('server did not start: ' + stdout + stderr);
    await new Promise((r) => setTimeout(r, 25));
  }
  const server = {
    base: m[1],
    token: m[2],
    proc,
    exited,
    home,
    get stdout() { return stdout; },
    get stderr() { return stderr; },
    async bootLink() {
      const until = Date.now() + 5000;
      while (Date.now() < until) {
        if (fs.existsSync(launchFile)) {
          const t = fs.readFileSync(launchFile, 'utf8');
          if (t.includes('#boot=')) return t;
        }
        await new Promise((r) => setTimeout(r, 25));
      }
      throw new Error('no launch link was opened');
    },
    // api calls the server directly, as the client would.
    async api(method, p, body) {
      const res = await fetch(server.base + p.replace(/^\//, ''), {
        method,
        headers: { Authorization: 'Bearer ' + server.token, ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}) },
        body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      });
      return res;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
  return server;
}

// startUntil runs a program until its output (standard output and error
// together) matches `pattern`; it gives the match, the output so far and a
// stop that ends the program.
export async function startUntil(bin, args, pattern, { env = process.env, timeout = 15000 } = {}) {
  const proc = spawn(bin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  proc.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const deadline = Date.now() + timeout;
  let m;
  while (!(m = pattern.exec(out))) {
    if (Date.now() > deadline || proc.exitCode !== null) {
      proc.kill('SIGKILL');
      throw new Error(`${path.basename(bin)} did not start: ${out}`);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  return {
    match: m,
    get output() { return out; },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

const shiftedClock = Boolean(process.env.FAKETIME);

function browserEnv() {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k === 'LD_PRELOAD' || k.startsWith('FAKETIME')) delete env[k];
  return env;
}

// openBrowser: a headless Chromium with a new empty profile.
export async function openBrowser(options = {}) {
  const profile = tmpDir('km-chrome-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    acceptDownloads: true,
    viewport: { width: 1400, height: 900 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    ...(shiftedClock ? { env: browserEnv() } : {}),
    ...options,
  });
  context.setDefaultTimeout(15000);
  // Under faketime (the suite run with the clock set ahead) Chromium runs on
  // the real clock, since the preloaded library breaks it: the page is given
  // the shifted time instead.
  if (shiftedClock) await context.clock.install({ time: Date.now() });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// watch records console errors, page errors and CSP violations of a page.
// allowed lists patterns of errors the test expects (a refused request shows
// as a console error in Chromium).
export async function newPage(browser, allowed = []) {
  const page = await browser.context.newPage();
  const problems = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const text = msg.text();
    if (allowed.some((re) => re.test(text))) return;
    problems.push('console: ' + text);
  });
  page.on('pageerror', (err) => problems.push('page error: ' + err.message));
  page.problems = problems;
  page.allow = (re) => allowed.push(re);
  return page;
}

export function assertClean(assert, page) {
  assert.deepEqual(page.problems, [], 'no console errors or CSP violations');
}

// signIn opens the private link and waits for the first screen.
export async function signIn(page, server, route = '') {
  await page.goto(server.base + '#token=' + server.token);
  await page.waitForSelector('.frame, .screen');
  if (route) {
    await page.evaluate((r) => { location.hash = r; }, route);
  }
}

// scanFile builds a small scan file; vms are {name, ...fields}.
export function scanFile({ server = 'vc-test.example', vms = [], hosts = [] } = {}) {
  return {
    schemaVersion: 1,
    source: {
      kind: 'live', server, username: 'auditor', fullName: 'VMware vCenter Server 8.0.2 build-22617221',
      version: '8.0.2', build: '22617221', apiVersion: '8.0.2.0', apiType: 'VirtualCenter', instanceId: 'test-instance',
      collectedAt: '2026-03-01T14:05:00Z', duration: 12000000000,
    },
    vms,
    hosts,
  };
}

// The Plus program's history list once it holds `count` scans and none is
// waiting to be stored (or after 10 s, as it then is).
export async function keptScans(server, count) {
  const until = Date.now() + 10000;
  for (;;) {
    const list = await (await server.api('GET', '/api/plus/history')).json();
    if ((list.scans.length === count && list.waiting === 0) || Date.now() > until) return list;
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function writeJSON(dir, name, value) {
  const p = path.join(dir, name);
  fs.writeFileSync(p, JSON.stringify(value));
  return p;
}

// The vSphere simulator harness, built next to the binary (or named by
// KM_SIM); SIM is empty when it is not there (a build without Go).
export const SIM = (() => {
  const p = process.env.KM_SIM || path.join(path.dirname(BIN), 'tests', 'sim', 'kmsim-harness');
  try {
    fs.accessSync(p, fs.constants.X_OK);
    return p;
  } catch {
    return '';
  }
})();

// startSim runs the simulator with the given flags and reads the facts it
// prints (URL, SERVER, FINGERPRINT, CAFILE, FACTS) up to READY. It stops when
// its standard input closes.
export async function startSim(args = []) {
  if (!SIM) throw new Error('no simulator harness');
  const dir = tmpDir('km-sim-');
  const proc = spawn(SIM, ['-dir', dir, ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { stdout += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  const deadline = Date.now() + 15000;
  while (!/^READY$/m.test(stdout)) {
    if (Date.now() > deadline || proc.exitCode !== null) {
      proc.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
      throw new Error('simulator did not start: ' + stdout + stderr);
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  const facts = {};
  for (const line of stdout.split('\n')) {
    const m = /^([A-Z]+)=(.*)$/.exec(line);
    if (m) facts[m[1]] = m[2];
  }
  return {
    ...facts,
    proc,
    get stderr() { return stderr; },
    // model is the simulator's own object model (vms, hosts, clusters...).
    model() { return JSON.parse(fs.readFileSync(facts.FACTS, 'utf8')); },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.stdin.end();
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The table draws only the rows in sight: shownRows scrolls it from top to
// bottom and gives the view's row number of every matching row, in order.
export async function shownRows(page) {
  return page.evaluate(async () => {
    const scroll = document.querySelector('.table-scroll');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const seen = new Map();
    scroll.scrollTop = 0;
    await frame();
    for (;;) {
      for (const tr of scroll.querySelectorAll('tbody tr[data-row]')) seen.set(Number(tr.dataset.pos), Number(tr.dataset.row));
      if (scroll.scrollTop + scroll.clientHeight >= scroll.scrollHeight - 1) break;
      scroll.scrollTop += Math.max(1, scroll.clientHeight - 60);
      await frame();
    }
    return [...seen.entries()].sort((a, b) => a[0] - b[0]).map((e) => e[1]);
  });
}

// matchingRows: the number of matching rows the table's foot line counts.
export function matchingRows(page) {
  return page.$eval('.foot-count', (el) => {
    const m = /^(\d+)/.exec(el.textContent.trim());
    return m ? Number(m[1]) : -1;
  });
}
