import test from 'node:test';
import assert from 'node:assert/strict';
import { scanProgressText, sentText, sizeText } from '../../web/static/progress.js';

const sec = (name, state, done, total) => (total === undefined ? { name, state, done } : { name, state, done, total });

test('a scan shows the sections that have begun, then … while any waits', () => {
  const cases = [
    [[], ''],
    [[sec('Hosts', 'waiting', 0)], ''],
    [[sec('Hosts', 'done', 120, 120), sec('VMs', 'running', 3500, 10000), sec('Licenses', 'waiting', 0)],
      'Hosts 120/120 · VMs 3,500/10,000 · …'],
    [[sec('Datastores', 'running', 0)], 'Datastores…'],
    [[sec('Clusters', 'done', 1188, 1188), sec('Distributed switches', 'skipped', 0), sec('Licenses', 'done', 3, 3)],
      'Clusters 1,188/1,188 · Distributed switches skipped · Licenses 3/3'],
    [[{ name: 7, state: 'done' }, null, sec('Hosts', 'done', -1)], 'Hosts 0/0'],
  ];
  for (const [sections, want] of cases) assert.equal(scanProgressText({ sections }, 'en-US'), want, JSON.stringify(sections));
  assert.equal(scanProgressText(null, 'en-US'), '');
  assert.equal(scanProgressText({ sections: [sec('VMs', 'running', 3500, 10000)] }, 'de-DE'), 'VMs 3.500/10.000');
});

test('bytes sent read in 1024s, as the size limit does', () => {
  const MB = 1024 ** 2;
  const cases = [
    [0, 'en-US', '0 bytes'],
    [1023, 'en-US', '1,023 bytes'],
    [512 * 1024, 'en-US', '512 KB'],
    [3.4 * MB, 'en-US', '3.4 MB'],
    [673 * MB, 'en-US', '673 MB'],
    [1.25 * 1024 * MB, 'en-US', '1.3 GB'],
    [3.4 * MB, 'de-DE', '3,4 MB'],
  ];
  for (const [bytes, locale, want] of cases) assert.equal(sizeText(bytes, locale), want);
  assert.equal(sentText(3.4 * MB, 673 * MB, 'en-US'), '3.4 MB of 673 MB sent');
  assert.equal(sentText(900 * MB, 673 * MB, 'en-US'), '673 MB of 673 MB sent');
});
