// The client on large estates in headless Chromium, each figure next to its
// goal (a benchmark never fails on a time):
//  - one vCenter of 200,000 VMs, 20,000 hosts and 1,188 clusters: the
//    Overview's first paint and its return, and the VMs view;
//  - several generated vCenters combined by the Plus edition (by default ten
//    of 100,000 VMs: a million rows), the VMs view.
// The VMs view: its first draw, the End key to the last rows drawn, a sort
// and a filter to their first window, and the page's JS heap.
//   node bench/browser.mjs [path-to-kestrelmark] [sources] [vms-per-source]
// The combined run starts kestrelmark-plus from the same folder; "0" sources
// skip it. It stops adding vCenters once the server holds KM_BENCH_MAX_MB
// (12,000 by default).
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, newPage, signIn, startServer, tmpDir } from '../tests/e2e/helpers.js';

const VMS = 200000;
const HOSTS = 20000;
const CLUSTERS = 1188;
if (process.argv[2]) process.env.KM_BIN = path.resolve(process.argv[2]);
const BIN = process.env.KM_BIN || path.resolve('build/release/kestrelmark');
const PLUS_BIN = path.join(path.dirname(BIN), 'kestrelmark-plus');
const SOURCES = process.argv[3] !== undefined ? Number(process.argv[3]) : 10;
const PER_SOURCE = process.argv[4] !== undefined ? Number(process.argv[4]) : 100000;
// The combined run stops adding vCenters once the server holds this much.
const MAX_MB = Number(process.env.KM_BENCH_MAX_MB || 12000);

function writeEstate(file, { vms = VMS, hosts = HOSTS, clusters = CLUSTERS, server = 'vc-large.example', tag = '' } = {}) {
  const VMS = vms;
  const HOSTS = hosts;
  const CLUSTERS = clusters;
  const fd = fs.openSync(file, 'w');
  const out = (s) => fs.writeSync(fd, s);
  out(JSON.stringify({
    schemaVersion: 1,
    source: {
      kind: 'live', server, username: 'auditor', fullName: 'VMware vCenter Server 8.0.2 build-22617221',
      version: '8.0.2', build: '22617221', apiVersion: '8.0.2.0', apiType: 'VirtualCenter', instanceId: 'bench' + tag,
      collectedAt: '2026-03-01T14:05:00Z', duration: 12000000000,
    },
  }).slice(0, -1));
  out(',"clusters":[');
  for (let c = 0; c < CLUSTERS; c++) {
    out((c ? ',' : '') + JSON.stringify({ name: tag + 'cl-' + c, hosts: 17, effectiveHosts: 17, totalCpuMhz: 17 * 64 * 2600, totalMemBytes: 17 * 2 ** 40, cpuCores: 17 * 64, haEnabled: true, drsEnabled: true }));
  }
  out('],"hosts":[');
  let chunk = '';
  for (let i = 0; i < HOSTS; i++) {
    const host = {
      name: `${tag}esx-${i}.large.example`, cluster: tag + 'cl-' + (i % CLUSTERS), model: 'PowerEdge R760', cpuModel: 'Xeon Gold 6430',
      cpuSockets: 2, cpuCores: 64, cpuThreads: 128, cpuMhz: 2600, memoryBytes: 2 ** 40,
      cpuUsageMhz: (i * 7919) % (64 * 2600), memUsageMb: (i * 104729) % (1 << 20),
      version: '8.0.2', build: '22380479', connectionState: 'connected', powerState: 'poweredOn',
    };
    chunk += (i ? ',' : '') + JSON.stringify(host);
    if (chunk.length > 1 << 20) { out(chunk); chunk = ''; }
  }
  out(chunk + '],"vms":[');
  chunk = '';
  const os = ['Ubuntu Linux (64-bit)', 'Microsoft Windows Server 2022 (64-bit)', 'Red Hat Enterprise Linux 9 (64-bit)'];
  for (let i = 0; i < VMS; i++) {
    const h = i % HOSTS;
    const vm = {
      name: `${tag}app-${(i * 7919) % VMS}-${['web', 'db', 'cache'][i % 3]}`,
      powerState: i % 11 ? 'poweredOn' : 'poweredOff',
      cluster: tag + 'cl-' + (h % CLUSTERS), host: `${tag}esx-${h}.large.example`,
      vcpu: 1 + (i % 16), memoryMb: 1024 * (1 + (i % 32)),
      provisionedBytes: 1e9 * (1 + (i % 500)), usedBytes: 1e9 * (i % 400),
      guestOs: os[i % 3], primaryIp: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
    };
    chunk += (i ? ',' : '') + JSON.stringify(vm);
    if (chunk.length > 1 << 20) { out(chunk); chunk = ''; }
  }
  out(chunk + ']}');
  fs.closeSync(fd);
}

// Milliseconds from running `act` in the page to the first frame painted
// after `selector` is in the page.
function timedPaint(page, act, selector) {
  return page.evaluate(([a, sel]) => new Promise((resolve) => {
    const start = performance.now();
    const done = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
    const obs = new MutationObserver(() => {
      if (document.querySelector(sel)) {
        obs.disconnect();
        done();
      }
    });
    obs.observe(document.getElementById('app'), { childList: true, subtree: true });
    new Function(a)();
  }), [act, selector]);
}

// Milliseconds from running `act` in the page to the first frame painted
// once the expression `ready` holds (NaN when it never does in a minute).
function timedUntil(page, act, ready) {
  return page.evaluate(([a, r]) => new Promise((resolve) => {
    const holds = new Function('return !!(' + r + ')');
    const start = performance.now();
    const done = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
    const obs = new MutationObserver(() => {
      if (holds()) {
        obs.disconnect();
        done();
      }
    });
    setTimeout(() => { obs.disconnect(); resolve(NaN); }, 60000);
    obs.observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
    new Function(a)();
  }), [act, ready]);
}

// The VMs view of `rows` rows: first draw, End, a sort and a filter, heap.
async function tableFigures(page, rows, firstGoal, secondName) {
  const first = await timedPaint(page, "location.hash = '#/view/vms'", '.table-panel tbody tr[data-row]');
  await page.locator('tbody tr[data-row]').first().focus();
  const end = await timedUntil(page,
    "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true }))",
    `document.activeElement && document.activeElement.getAttribute('data-pos') === '${rows - 1}' && document.activeElement.hasAttribute('data-row')`);
  // The Name column (a combined report may put the vCenter first).
  const col = await page.$$eval('thead th', (ths) => ths.find((th) => th.textContent.trim() === 'Name').getAttribute('data-col'));
  const nth = await page.$$eval('thead th', (ths) => ths.findIndex((th) => th.textContent.trim() === 'Name') + 1);
  const sort = await timedUntil(page, `document.querySelector('th[data-col="${col}"]').click()`,
    `((document.querySelectorAll('tbody tr[data-row]')[1] || { cells: [] }).cells[${nth - 1}] || { textContent: '' }).textContent.startsWith('${secondName}')`);
  // The filter's time starts after the typing pause.
  const filter = await page.evaluate(() => new Promise((resolve) => {
    const input = document.getElementById('filter');
    let start = 0;
    const obs = new MutationObserver(() => {
      const foot = document.querySelector('.foot-count');
      if (foot && foot.textContent.includes('match') && document.querySelector('tbody tr[data-row]')) {
        obs.disconnect();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      }
    });
    obs.observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true });
    input.value = 'windows memory>=16';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    start = performance.now() + 150;
  }));
  const foot = await page.textContent('.foot-count');
  const heap = await page.evaluate(() => (performance.memory ? performance.memory.usedJSHeapSize : 0));
  const n = rows.toLocaleString('en-US');
  return [
    [`VMs view first draw, ${n} rows, ms`, Math.round(first), firstGoal],
    [`End key to the last rows drawn, ${n} rows, ms`, Math.round(end), '≤ 200'],
    [`sort on Name to the first window, ${n} rows, ms`, Math.round(sort), '≤ 500'],
    [`filter "windows memory>=16" to the first window, ms`, Math.round(filter), '≤ 500'],
    [`  (${foot.trim()})`, '', ''],
    [`JS heap with the view, ${n} rows, MB`, Math.round(heap / 1048576), '≤ 150'],
  ];
}

function print(title, rows) {
  console.log(title);
  for (const [name, value, goal] of rows) console.log('  ' + name.padEnd(52) + String(value).padStart(8) + (goal ? '   goal: ' + goal : ''));
}

// The server's resident memory, from /proc (Linux), in MB.
function residentMB(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Math.round(Number(m[1]) / 1024) : 0;
  } catch {
    return 0;
  }
}

const dir = tmpDir('km-bench-');
const file = path.join(dir, 'large.json');
writeEstate(file);
const server = await startServer();
const browser = await openBrowser({ args: ['--headless', '--disable-gpu', '--enable-precise-memory-info', '--no-first-run'] });
try {
  const page = await newPage(browser);
  await signIn(page, server);
  await page.waitForSelector('h1:text-is("Connect to vCenter or ESXi")');
  const t0 = Date.now();
  await page.setInputFiles('input[type=file]', file);
  await page.waitForSelector('.frame', { timeout: 300000 });
  const importMs = Date.now() - t0;

  // First paint: a reload with the scan loaded opens on the Overview; the
  // time runs from the navigation's start (start-up requests included).
  await page.reload();
  await page.waitForSelector('.host-grid');
  const firstPaint = await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0))));
  const elements = await page.evaluate(() => document.querySelectorAll('#main *').length);
  const height = await page.evaluate(() => document.getElementById('main').scrollHeight);

  const vmsFirst = await timedPaint(page, "location.hash = '#/view/vms'", '.table-panel tbody tr[data-row]');
  const back = await timedPaint(page, "location.hash = '#/overview'", '.host-grid');
  const table = await tableFigures(page, VMS, '≤ 300', 'app-1-');
  print('browser client, large estate (' + VMS + ' VMs, ' + HOSTS + ' hosts, ' + CLUSTERS + ' clusters)', [
    ['scan file import (200,000 VMs), ms', importMs, 'reference'],
    ['Overview first paint after a reload, ms', Math.round(firstPaint), 'under 1000'],
    ['Overview back from a view, ms', Math.round(back), 'under 500'],
    ['Overview elements, count', elements, 'reference'],
    ['Overview page height, px', height, 'reference'],
    ['VMs view first draw (from the Overview), ms', Math.round(vmsFirst), '≤ 300'],
    ...table,
  ]);
  if (page.problems.length) console.log('  page problems: ' + page.problems.join('; '));
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(file, { force: true });
}

// Several vCenters in one report, each a generated scan of its own.
if (SOURCES > 0 && fs.existsSync(PLUS_BIN)) {
  const plus = await startServer({ bin: PLUS_BIN });
  const second = await openBrowser({ args: ['--headless', '--disable-gpu', '--enable-precise-memory-info', '--no-first-run'] });
  try {
    const post = async (p, f) => {
      const res = await fetch(plus.base + p.replace(/^\//, ''), {
        method: 'POST', headers: { Authorization: 'Bearer ' + plus.token, 'Content-Type': 'application/json' }, body: fs.readFileSync(f),
      });
      if (res.status !== 200) throw new Error(p + ': ' + res.status + ' ' + (await res.text()));
    };
    const adds = [];
    let loaded = 0;
    for (let k = 0; k < SOURCES; k++) {
      const f = path.join(dir, `vc-${k}.json`);
      writeEstate(f, { vms: PER_SOURCE, hosts: Math.max(1, PER_SOURCE / 10), clusters: Math.max(1, Math.round(PER_SOURCE / 170)), server: `vc-${k}.large.example`, tag: `v${k}-` });
      const t = Date.now();
      await post(k ? '/api/plus/sources/import' : '/api/import', f);
      adds.push(Date.now() - t);
      fs.rmSync(f, { force: true });
      loaded = k + 1;
      if (residentMB(plus.proc.pid) > MAX_MB) break;
    }
    const page = await newPage(second);
    await signIn(page, plus);
    await page.waitForSelector('.frame', { timeout: 300000 });
    const rows = PER_SOURCE * loaded;
    const table = await tableFigures(page, rows, '≤ 500', 'v0-app-1-');
    print(`browser client, ${loaded} combined vCenters of ${PER_SOURCE} VMs (${rows} VMs)`, [
      [`add of the last vCenter, ms`, adds[adds.length - 1], 'reference (the combiner)'],
      ['server resident memory, MB', residentMB(plus.proc.pid), '≤ 8000 at 1,000,000 VMs'],
      ...table,
    ]);
    if (loaded < SOURCES) console.log(`  stopped after ${loaded} of ${SOURCES} vCenters: the server held more than ${MAX_MB} MB (KM_BENCH_MAX_MB)`);
    if (page.problems.length) console.log('  page problems: ' + page.problems.join('; '));
  } finally {
    await second.close();
    await plus.stop();
  }
}
fs.rmSync(dir, { recursive: true, force: true });
