// The client on a large estate (200,000 VMs, 20,000 hosts, 1,188 clusters) in
// headless Chromium: the Overview's first paint and its return, the VMs
// view's first draw, a filter and a sort. Figures are printed next to their
// goals; a benchmark never fails on a time.
//   node bench/browser.mjs [path-to-kestrelmark]
import fs from 'node:fs';
import path from 'node:path';
import { openBrowser, newPage, signIn, startServer, tmpDir } from '../tests/e2e/helpers.js';

const VMS = 200000;
const HOSTS = 20000;
const CLUSTERS = 1188;
if (process.argv[2]) process.env.KM_BIN = path.resolve(process.argv[2]);

function writeEstate(file) {
  const fd = fs.openSync(file, 'w');
  const out = (s) => fs.writeSync(fd, s);
  out(JSON.stringify({
    schemaVersion: 1,
    source: {
      kind: 'live', server: 'vc-large.example', username: 'auditor', fullName: 'VMware vCenter Server 8.0.2 build-22617221',
      version: '8.0.2', build: '22617221', apiVersion: '8.0.2.0', apiType: 'VirtualCenter', instanceId: 'bench',
      collectedAt: '2026-03-01T14:05:00Z', duration: 12000000000,
    },
  }).slice(0, -1));
  out(',"clusters":[');
  for (let c = 0; c < CLUSTERS; c++) {
    out((c ? ',' : '') + JSON.stringify({ name: 'cl-' + c, hosts: 17, effectiveHosts: 17, totalCpuMhz: 17 * 64 * 2600, totalMemBytes: 17 * 2 ** 40, cpuCores: 17 * 64, haEnabled: true, drsEnabled: true }));
  }
  out('],"hosts":[');
  let chunk = '';
  for (let i = 0; i < HOSTS; i++) {
    const host = {
      name: `esx-${i}.large.example`, cluster: 'cl-' + (i % CLUSTERS), model: 'PowerEdge R760', cpuModel: 'Xeon Gold 6430',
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
      name: `app-${(i * 7919) % VMS}-${['web', 'db', 'cache'][i % 3]}`,
      powerState: i % 11 ? 'poweredOn' : 'poweredOff',
      cluster: 'cl-' + (h % CLUSTERS), host: `esx-${h}.large.example`,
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

const dir = tmpDir('km-bench-');
const file = path.join(dir, 'large.json');
writeEstate(file);
const server = await startServer();
const browser = await openBrowser();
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
  await timedPaint(page, "location.hash = '#/view/vms'", '.table-panel tbody tr[data-row]');
  const filterMs = await page.evaluate(() => new Promise((resolve) => {
    const input = document.getElementById('filter');
    const foot = () => document.querySelector('.foot-count').textContent;
    const before = foot();
    let start = 0;
    const obs = new MutationObserver(() => {
      if (foot() !== before) {
        obs.disconnect();
        resolve(performance.now() - start);
      }
    });
    obs.observe(document.querySelector('.table-panel'), { childList: true, subtree: true, characterData: true });
    input.value = 'windows memory>=16GiB';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    start = performance.now() + 150; // after the typing pause
  }));
  const sortMs = await page.evaluate(() => {
    const th = document.querySelector('th[data-col="5"]');
    const start = performance.now();
    th.click();
    return performance.now() - start;
  });
  const rows = [
    ['scan file import (200,000 VMs), ms', importMs, 'reference'],
    ['Overview first paint after a reload, ms', Math.round(firstPaint), 'under 1000'],
    ['Overview back from a view, ms', Math.round(back), 'under 500'],
    ['Overview elements, count', elements, 'reference'],
    ['Overview page height, px', height, 'reference'],
    ['VMs view first draw, ms', Math.round(vmsFirst), 'reference'],
    ['filter "windows memory>=16GiB", ms', Math.round(filterMs), 'reference'],
    ['sort on Memory, ms', Math.round(sortMs), 'reference'],
  ];
  console.log('browser client, large estate (' + VMS + ' VMs, ' + HOSTS + ' hosts, ' + CLUSTERS + ' clusters)');
  for (const [name, value, goal] of rows) console.log('  ' + name.padEnd(44) + String(value).padStart(8) + '   goal: ' + goal);
  if (page.problems.length) console.log('  page problems: ' + page.problems.join('; '));
} finally {
  await browser.close();
  await server.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
