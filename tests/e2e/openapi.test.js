// The API document of the real programs: it validates as OpenAPI 3.1 with an
// independent validator, and the real answers of the demo estate for every
// documented GET (each path filled in with every value the estate has) have a
// documented status and, for JSON, validate against the schema documented for
// it — in Base and in Plus, with the history, a comparison and a schedule.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { Validator } from '@seriousme/openapi-schema-validator';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { PLUS_BIN, keptScans, startServer, startUntil, tmpDir } from './helpers.js';

const skipPlus = fs.existsSync(PLUS_BIN) ? false : 'the Plus program is not built';

async function documentOf(server) {
  const res = await server.api('GET', '/api/openapi.json');
  assert.equal(res.status, 200);
  const doc = await res.json();
  const result = await new Validator().validate(doc);
  assert.ok(result.valid, 'not a valid OpenAPI document: ' + JSON.stringify(result.errors, null, 1));
  assert.equal(doc.openapi, '3.1.0');
  return doc;
}

// Every value the running program has for each path parameter.
async function pathValues(server) {
  const views = await (await server.api('GET', '/api/views')).json();
  const values = { '/api/views/{id}': views.map((v) => ({ id: v.id })) };
  values['/api/export/csv/{id}'] = [...values['/api/views/{id}']];
  // Windows of a view: filtered, sorted, and past its end.
  values['/api/views/{id}'].push({ id: 'vms', offset: '5', limit: '10', q: 'prod', sort: '-Name' },
    { id: 'hosts', offset: '1000', limit: '10' }, { id: 'vms', sort: 'No such column', want: '400' });
  values['/api/views/{id}/rows/{n}'] = [];
  for (const v of views) {
    if (v.count === 0) continue;
    const view = await (await server.api('GET', '/api/views/' + v.id)).json();
    values['/api/views/{id}/rows/{n}'].push({ id: v.id, n: '0', rev: String(view.rev) });
    values['/api/views/{id}/rows/{n}'].push({ id: v.id, n: String(v.count - 1), rev: String(view.rev) });
  }
  return values;
}

function pointer(...parts) {
  return '#/' + parts.map((p) => String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('/');
}

// Asks every documented GET and checks each answer against the document.
async function checkEveryGet(server, doc, values, { expect200 = [] } = {}) {
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  addFormats(ajv);
  ajv.addSchema(doc, 'openapi.json');
  const asked = [];
  for (const [path, item] of Object.entries(doc.paths)) {
    const op = item.get;
    if (!op) continue;
    const params = op.parameters || [];
    const named = params.filter((p) => p.in === 'path').map((p) => p.name);
    const fills = values[path] || (named.length ? undefined : [{}]);
    assert.ok(fills && fills.length, `no values for the parameters of GET ${path}`);
    for (const fill of fills) {
      let target = path;
      for (const name of named) target = target.replace('{' + name + '}', encodeURIComponent(fill[name]));
      const query = params.filter((p) => p.in === 'query' && fill[p.name] !== undefined && p.name !== 'want')
        .map((p) => p.name + '=' + encodeURIComponent(fill[p.name]));
      for (const p of params) if (p.in === 'query' && p.required) assert.ok(fill[p.name] !== undefined, `GET ${path} needs ${p.name}`);
      if (query.length) target += '?' + query.join('&');
      const res = await server.api('GET', target);
      const status = String(res.status);
      asked.push(`${status} ${target}`);
      const body = Buffer.from(await res.arrayBuffer());
      const answer = op.responses[status];
      assert.ok(answer, `GET ${target} answered ${status}, which its description lacks: ${body.toString('utf8', 0, 300)}`);
      const want = fill.want || (expect200.includes(path) ? '200' : undefined);
      if (want) assert.equal(status, want, `GET ${target}: ${body.toString('utf8', 0, 300)}`);
      const [type, described] = Object.entries(answer.content || {})[0] || [];
      if (!type) {
        assert.equal(body.length, 0, `GET ${target} sent a body its description lacks`);
        continue;
      }
      assert.ok((res.headers.get('content-type') || '').startsWith(type), `GET ${target}: ${res.headers.get('content-type')} is not ${type}`);
      if (type !== 'application/json') {
        assert.ok(body.length > 0, `GET ${target} sent nothing`);
        continue;
      }
      const validate = ajv.compile({ $ref: 'openapi.json' + pointer('paths', path, 'get', 'responses', status, 'content', type, 'schema') });
      const value = JSON.parse(body.toString('utf8'));
      assert.ok(validate(value), `GET ${target} (${status}) does not match its schema: ${ajv.errorsText(validate.errors)}`);
      assert.ok(described, `GET ${target}`);
    }
  }
  return asked;
}

test('Base: the document is OpenAPI 3.1 and every GET of the demo estate answers as it says', async (t) => {
  const server = await startServer({ demo: true });
  t.after(() => server.stop());
  const doc = await documentOf(server);
  assert.deepEqual(Object.keys(doc.components.securitySchemes), ['privateToken']);
  const values = await pathValues(server);
  values['/api/scan'] = [{ id: '1' }];
  const asked = await checkEveryGet(server, doc, values, {
    expect200: ['/api/state', '/api/overview', '/api/views', '/api/views/{id}', '/api/views/{id}/rows/{n}',
      '/api/export/csv/{id}', '/api/export/xlsx', '/api/export/json', '/api/prefs', '/api/logs', '/api/auth', '/api/openapi.json'],
  });
  assert.ok(asked.length > 60, asked.join('\n'));

  // And the answers of the same routes with nothing loaded.
  assert.equal((await server.api('POST', '/api/disconnect')).status, 200);
  // The fills without their expected answers: `want` is taken out to be dropped.
  // eslint-disable-next-line no-unused-vars
  const unloaded = Object.fromEntries(Object.entries(values).map(([k, fills]) => [k, fills.map(({ want, ...f }) => f)]));
  unloaded['/api/views/{id}/rows/{n}'] = [{ id: 'vms', n: '0', rev: '1' }];
  const empty = await checkEveryGet(server, doc, unloaded);
  assert.ok(empty.some((a) => a.startsWith('409 /api/views')), empty.join('\n'));
});

test('Plus: the document holds the edition\'s routes and every GET answers as it says', { skip: skipPlus }, async (t) => {
  const server = await startServer({ bin: PLUS_BIN, demo: true });
  t.after(() => server.stop());
  // A kept scan, a comparison with it and a schedule, so their answers have something in them.
  assert.equal((await server.api('POST', '/api/plus/history/keep')).status, 204);
  const kept = await keptScans(server, 1);
  assert.equal(kept.scans.length, 1);
  const id = String(kept.scans[0].id);
  assert.equal((await server.api('POST', '/api/plus/compare/kept/' + id)).status, 200);
  const made = await server.api('POST', '/api/plus/schedules', { server: '127.0.0.1:1', username: 'audit', password: 'secret', every: 'daily', hour: 2 });
  assert.equal(made.status, 200, await made.text());

  const doc = await documentOf(server);
  assert.deepEqual(Object.keys(doc.components.securitySchemes).sort(), ['privateToken', 'signIn']);
  for (const path of ['/api/plus/history', '/api/plus/compare', '/api/plus/sources', '/api/plus/schedules', '/api/plus/report/pdf'])
    assert.ok(doc.paths[path], path);
  const values = await pathValues(server);
  values['/api/scan'] = [{ id: '1' }];
  values['/api/plus/history/{id}/file'] = [{ id }, { id: '999' }];
  values['/api/plus/history/{id}/pdf'] = [{ id }, { id: '999' }];
  const asked = await checkEveryGet(server, doc, values, {
    expect200: ['/api/state', '/api/overview', '/api/views', '/api/views/{id}', '/api/views/{id}/rows/{n}', '/api/plus/history',
      '/api/plus/compare', '/api/plus/sources', '/api/plus/schedules', '/api/plus/report/pdf', '/api/export/xlsx'],
  });
  assert.ok(asked.includes(`200 /api/plus/history/${id}/file`), asked.join('\n'));
  assert.ok(asked.includes('404 /api/plus/history/999/file'), asked.join('\n'));
  assert.ok(asked.includes(`200 /api/plus/history/${id}/pdf`), asked.join('\n'));
  assert.ok(asked.some((a) => a.startsWith('200 /api/views/changes') || a.includes('/api/views/')), asked.join('\n'));
});

async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

// The team service with one account and an API token for it; requests go
// over HTTPS checked against the service's own certificate, as a script's.
async function startService() {
  const home = tmpDir('km-tokens-');
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') };
  const users = path.join(home, 'users');
  const run = (args, input) => spawnSync(PLUS_BIN, [...args, '-users', users], { env, input });
  assert.equal(run(['user', 'add', 'robot'], 'a long robot password\n').status, 0);
  const made = run(['token', 'add', 'nightly', '-user', 'robot', '-expires', '30d']);
  assert.equal(made.status, 0, String(made.stderr));
  const token = String(made.stdout).trim();
  assert.match(token, /^kmt_[A-Za-z0-9_-]{43}$/);
  const port = await freePort();
  const proc = await startUntil(PLUS_BIN, ['-network', '-listen', `127.0.0.1:${port}`, '-host', 'localhost',
    '-users', users], /is serving at https:\/\/localhost:\d+\//, { env });
  const ca = fs.readFileSync(path.join(home, '.config', 'kestrelmark', 'tls-cert.pem'));
  return {
    token,
    async api(method, target, body) {
      const data = body === undefined ? undefined : JSON.stringify(body);
      return new Promise((resolve, reject) => {
        const req = https.request({
          host: '127.0.0.1', port, servername: 'localhost', method, path: target, ca,
          headers: { Host: `localhost:${port}`, Authorization: 'Bearer ' + token,
            ...(data !== undefined ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } : {}) },
        }, (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const buf = Buffer.concat(chunks);
            resolve({ status: res.statusCode, headers: { get: (n) => res.headers[n.toLowerCase()] },
              arrayBuffer: async () => buf, json: async () => JSON.parse(buf.toString('utf8')), text: async () => buf.toString('utf8') });
          });
        });
        req.on('error', reject);
        req.end(data);
      });
    },
    get output() { return proc.output; },
    async stop() {
      await proc.stop();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };
}

test("Plus team service: a script's API token reads the document and every GET over checked HTTPS", { skip: skipPlus }, async (t) => {
  const service = await startService();
  t.after(() => service.stop());
  const doc = await documentOf(service);
  assert.deepEqual(doc.security, [{ signIn: [] }]);
  assert.ok(doc.paths['/api/login'] && !doc.paths['/api/session']);
  assert.equal((await service.api('POST', '/api/demo')).status, 200);
  const state = await (await service.api('GET', '/api/state')).json();
  assert.equal(state.user, 'robot');
  const values = await pathValues(service);
  values['/api/scan'] = [{ id: '1' }];
  values['/api/plus/history/{id}/file'] = [{ id: '1' }];
  values['/api/plus/history/{id}/pdf'] = [{ id: '1' }];
  const asked = await checkEveryGet(service, doc, values, {
    expect200: ['/api/state', '/api/overview', '/api/views', '/api/views/{id}', '/api/export/xlsx', '/api/openapi.json'],
  });
  assert.ok(asked.length > 60, asked.join('\n'));
  assert.ok(!service.output.includes(service.token.slice(4)), 'the token is never logged');
});
