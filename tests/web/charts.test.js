import test from 'node:test';
import assert from 'node:assert/strict';
import { clampPct, gaugeArc, gaugePoint, gaugeTone, heatShare, segmentLabels, shortHost, fillClass } from '../../web/static/overview.js';
import { cleanRecent, rememberedList, logTime, mailtoLink, FINGERPRINT_RE } from '../../web/static/screens.js';

test('gauge geometry and states', () => {
  assert.equal(gaugeArc(0), '', 'a gauge of 0% draws no arc');
  assert.equal(gaugeArc('x'), '');
  assert.equal(gaugeArc(100), 'M12 62A48 48 0 0 1 108.0 62.0');
  assert.equal(gaugeArc(50), 'M12 62A48 48 0 0 1 60.0 14.0');
  assert.deepEqual(gaugePoint(150, 48), ['108.0', '62.0']);
  assert.deepEqual(gaugePoint(75, 40), ['88.3', '33.7']);
  assert.deepEqual(gaugeTone(74.9), { tone: 'ok', word: 'OK' });
  assert.deepEqual(gaugeTone(75), { tone: 'warn', word: 'Watch' });
  assert.deepEqual(gaugeTone(90), { tone: 'crit', word: 'Act' });
  assert.deepEqual(gaugeTone(100), { tone: 'crit', word: 'Act' });
  assert.equal(clampPct(NaN), 0);
  assert.equal(clampPct(-5), 0);
});

test('heat cells step at the watch threshold', () => {
  assert.deepEqual(heatShare(0), { share: 8, light: false });
  assert.deepEqual(heatShare(74), { share: 8 + Math.round(74 / 75 * 54), light: false });
  assert.deepEqual(heatShare(75), { share: 92, light: true });
  assert.deepEqual(heatShare(100), { share: 100, light: true });
  assert.deepEqual(heatShare(250), { share: 100, light: true });
});

test('tall split bars label only segments of 12% or more; tones map without inherited names', () => {
  assert.deepEqual(segmentLabels([{ n: 1 }, { n: 99 }]), ['', '99%']);
  assert.deepEqual(segmentLabels([{ n: 12 }, { n: 88 }]), ['12%', '88%']);
  assert.deepEqual(segmentLabels([{ n: 0 }]), ['']);
  assert.equal(fillClass('constructor'), 'fill-mag');
  assert.equal(fillClass('muted'), 'fill-info');
  assert.equal(shortHost('esx01.lab.example'), 'esx01');
  assert.equal(shortHost('esx02'), 'esx02');
});

test('recent servers: at most five valid entries, reduced to server and username', () => {
  const six = [1, 2, 3, 4, 5, 6].map((i) => ({ server: 'vc' + i, username: 'u' + i, fingerprint: 'AA' }));
  assert.deepEqual(cleanRecent(six), six.slice(0, 5).map(({ server, username }) => ({ server, username })));
  assert.deepEqual(cleanRecent([{ server: 'a', username: 7 }, { server: 'b', username: 'x' }, null, 'c']), [{ server: 'b', username: 'x' }]);
  assert.deepEqual(cleanRecent({}), []);
  const list = [{ server: 'a', username: '1' }, { server: 'b', username: '2' }, { server: 'c', username: '3' }, { server: 'd', username: '4' }, { server: 'e', username: '5' }];
  assert.deepEqual(rememberedList(list, 'c', 'new').map((e) => e.server + e.username), ['cnew', 'a1', 'b2', 'd4', 'e5']);
  assert.deepEqual(rememberedList(list, 'z', 'z').map((e) => e.server), ['z', 'a', 'b', 'c', 'd']);
});

test('log times, mail links and the fingerprint form', () => {
  assert.match(logTime('2026-01-02T03:04:05.007Z'), /^\d{2}:\d{2}:05\.007$/);
  assert.equal(logTime('nonsense'), '');
  const link = mailtoLink('Kestrelmark', 'v1.0.0', 'support');
  assert.ok(link.startsWith('mailto:'));
  const q = new URLSearchParams(link.slice(link.indexOf('?') + 1));
  assert.equal(q.get('subject'), 'Kestrelmark support');
  assert.equal(q.get('body'), 'What happened, and what did you expect to happen?\n\n\n--\nKestrelmark v1.0.0');
  assert.equal(new URLSearchParams(mailtoLink('Kestrelmark Plus', 'v2', 'feature').split('?')[1]).get('subject'), 'Kestrelmark Plus feature request');
  const fp = Array(32).fill('AB').join(':');
  assert.equal(FINGERPRINT_RE.test(fp), true);
  assert.equal(FINGERPRINT_RE.test(fp.toLowerCase()), false);
  assert.equal(FINGERPRINT_RE.test(fp.slice(3)), false);
});

test('busiest: the highest of each entry\'s values first, ties by name, hosts that are not up last', async () => {
  const { busiest } = await import('../../web/static/overview.js');
  const hosts = [
    { name: 'b', cpu: 10, memory: 80, up: true },
    { name: 'a', cpu: 80, memory: 1, up: true },
    { name: 'c', cpu: 99, memory: 99, up: false },
    { name: 'd', cpu: 'x', memory: 50, up: true },
  ];
  assert.deepEqual(busiest(hosts, 3, (h) => [h.cpu, h.memory]).map((h) => h.name), ['a', 'b', 'd']);
  assert.deepEqual(busiest(hosts, 9, (h) => [h.cpu, h.memory]).map((h) => h.name), ['a', 'b', 'd', 'c']);
});
