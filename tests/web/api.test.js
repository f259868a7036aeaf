import test from 'node:test';
import assert from 'node:assert/strict';

// The browser globals the token code touches, stubbed per test.
const env = { calls: [], store: new Map(), replaced: [] };
globalThis.location = { hash: '', pathname: '/', search: '' };
globalThis.history = { replaceState: (_s, _t, url) => { env.replaced.push(url); globalThis.location.hash = ''; } };
globalThis.sessionStorage = {
  getItem: (k) => (env.store.has(k) ? env.store.get(k) : null),
  setItem: (k, v) => env.store.set(k, String(v)),
  removeItem: (k) => env.store.delete(k),
};
let answer = () => new Response('{}', { status: 200 });
globalThis.fetch = async (url, init) => {
  env.calls.push({ url, init, hashAtCall: globalThis.location.hash });
  return answer(url, init);
};

const api = await import('../../web/static/api.js');
const { AuthError, initToken, request, downloadName, editionScripts, forgetToken, hasToken } = api;

const TOKEN = 'A'.repeat(43);
const json = (status, body, statusText) => new Response(JSON.stringify(body), { status, statusText, headers: { 'Content-Type': 'application/json' } });

function reset(hash) {
  forgetToken();
  env.calls = [];
  env.replaced = [];
  env.store.clear();
  globalThis.location.hash = hash;
}

test('#token= keeps the token, removes the fragment and sends nothing', async () => {
  reset('#token=' + TOKEN);
  await initToken();
  assert.deepEqual(env.replaced, ['/']);
  assert.equal(env.calls.length, 0);
  assert.equal(env.store.get('kestrelmark.token'), TOKEN);
  assert.equal(hasToken(), true);
});

test('a code of the wrong form is refused after the fragment is removed', async () => {
  reset('#token=' + 'a'.repeat(31));
  await assert.rejects(initToken(), (e) => e instanceof AuthError && e.message === 'This link is not valid.');
  assert.deepEqual(env.replaced, ['/']);
  assert.equal(env.calls.length, 0);
  reset('#boot=' + 'b'.repeat(129));
  await assert.rejects(initToken(), (e) => e instanceof AuthError && e.message === 'This link is not valid.');
  assert.equal(env.calls.length, 0);
});

test('a fragment with any other character is not a link: the stored token is used', async () => {
  reset('#token=abc!');
  env.store.set('kestrelmark.token', TOKEN);
  await initToken();
  assert.equal(globalThis.location.hash, '#token=abc!');
  assert.deepEqual(env.replaced, []);
  assert.equal(hasToken(), true);
  assert.equal(api.isLinkFragment('#token=abc!'), false);
  assert.equal(api.isLinkFragment('#boot=' + TOKEN), true);
});

test('no link and no stored token rejects with an AuthError', async () => {
  reset('');
  env.store.set('kestrelmark.token', 'short');
  await assert.rejects(initToken(), (e) => e instanceof AuthError);
});

test('#boot= is exchanged once for the token', async () => {
  reset('#boot=' + 'c'.repeat(43));
  answer = () => json(200, { token: TOKEN });
  await initToken();
  assert.equal(env.calls.length, 1);
  const { url, init } = env.calls[0];
  assert.equal(url, 'api/session');
  assert.equal(init.method, 'POST');
  assert.equal(init.credentials, 'omit');
  assert.equal(init.cache, 'no-store');
  assert.deepEqual(JSON.parse(init.body), { boot: 'c'.repeat(43) });
  assert.equal(env.calls[0].hashAtCall, '', 'the code left the address bar before the request');
  assert.deepEqual(env.replaced, ['/']);
  assert.equal(env.store.get('kestrelmark.token'), TOKEN);
  // A reload signs in again from session storage without the code.
  env.calls = [];
  await initToken();
  assert.equal(env.calls.length, 0);
});

test('a refused launch code carries the server text, else the default', async () => {
  const used = 'this link was already used, possibly by someone else; access has been reset: use the new link printed in Kestrelmark\'s terminal window';
  for (const [res, text] of [
    [() => json(401, { error: used }), used],
    [() => new Response('<html>', { status: 500 }), 'This link is not valid.'],
    [() => json(200, { token: 'x y' }), 'This link is not valid.'],
  ]) {
    reset('#boot=' + 'd'.repeat(43));
    env.store.set('kestrelmark.token', TOKEN);
    answer = res;
    await assert.rejects(initToken(), (e) => e instanceof AuthError && e.message === text);
    assert.equal(env.store.has('kestrelmark.token'), false, 'the old token is forgotten');
  }
});

test('request: bearer token, JSON body, 401 forgets the token', async () => {
  reset('#token=' + TOKEN);
  await initToken();
  answer = () => json(200, { ok: true });
  assert.deepEqual(await request('POST', '/api/prefs', { theme: 'dark' }), { ok: true });
  const { url, init } = env.calls.at(-1);
  assert.equal(url, 'api/prefs');
  assert.equal(init.headers.Authorization, 'Bearer ' + TOKEN);
  assert.equal(init.headers['Content-Type'], 'application/json');
  assert.equal(init.body, '{"theme":"dark"}');
  assert.equal(init.credentials, 'omit');
  const blob = new Blob(['{"schemaVersion":1}']);
  await request('POST', '/api/import', blob);
  assert.equal(env.calls.at(-1).init.body, blob, 'a file goes out unchanged');
  answer = () => json(401, { error: 'not signed in' });
  await assert.rejects(request('GET', '/api/state'), (e) => e instanceof AuthError && e.message === 'signed out');
  assert.equal(hasToken(), false);
  assert.equal(env.store.has('kestrelmark.token'), false);
  // With no token, no Authorization header is sent at all.
  answer = () => json(200, {});
  await request('GET', '/api/state');
  assert.equal(env.calls.at(-1).init.headers.Authorization, undefined);
});

test('request errors: the server text, or status and status text; certificates ride along', async () => {
  reset('#token=' + TOKEN);
  await initToken();
  answer = () => new Response('bad gateway', { status: 502, statusText: 'Bad Gateway' });
  await assert.rejects(request('GET', '/api/state'), (e) => !(e instanceof AuthError) && e.message === '502 Bad Gateway' && e.status === 502);
  const cert = { fingerprint: 'AB:CD', subject: 'CN=vc' };
  answer = () => json(502, { error: 'certificate not trusted', certificate: cert });
  await assert.rejects(request('POST', '/api/connect', {}), (e) => e.message === 'certificate not trusted' && e.certificate.subject === 'CN=vc');
  answer = () => json(409, { nope: 1 }, 'Conflict');
  await assert.rejects(request('GET', '/api/views'), (e) => e.message === '409 Conflict' && e.status === 409);
});

test('a scan answered with scanning is followed until it ends; cancel names the followed id', async () => {
  reset('#token=' + TOKEN);
  await initToken();
  // Cancelling before any scanning answer posts the cancel without an id.
  answer = () => new Response(null, { status: 204 });
  await api.api.cancelScan();
  assert.equal(env.calls.at(-1).url, 'api/scan/cancel');
  let polls = 0;
  answer = (url) => {
    if (url === 'api/connect') return json(202, { scanning: true, id: 'j/1', server: 'vc' });
    if (url.startsWith('api/scan?')) {
      polls++;
      return polls < 2 ? json(202, { scanning: true, id: 'j/1' }) : json(200, { loaded: true });
    }
    return new Response(null, { status: 204 });
  };
  const done = api.api.connect({ server: 'vc', username: 'u', password: '' });
  await new Promise((r) => setTimeout(r, 50));
  await api.api.cancelScan();
  assert.equal(env.calls.at(-1).url, 'api/scan/cancel?id=j%2F1');
  assert.deepEqual(await done, { loaded: true });
  assert.equal(polls, 2);
  assert.ok(env.calls.some((c) => c.url === 'api/scan?id=j%2F1'));
  await api.api.cancelScan();
  assert.equal(env.calls.at(-1).url, 'api/scan/cancel', 'the followed id is cleared when following ends');
});

test('download names and edition script paths', () => {
  assert.equal(downloadName('attachment; filename="kestrelmark-vc01-vms-20251218-0957.csv"'), 'kestrelmark-vc01-vms-20251218-0957.csv');
  assert.equal(downloadName('attachment; filename="a b.csv"'), 'kestrelmark-export');
  assert.equal(downloadName('attachment; filename="a"b.csv"'), 'kestrelmark-export');
  assert.equal(downloadName('attachment; filename="../x.csv"'), 'kestrelmark-export');
  assert.equal(downloadName(null), 'kestrelmark-export');
  assert.deepEqual(editionScripts([
    '/ext/plus.js', '/ext/sub/dir/a-b_c.js', '/ext/../x.js', 'https://evil.example/ext/a.js', '//evil.example/ext/a.js',
    '/ext/a.css', '/ext/.js', 7, null, '/ext/x.js?y=1',
  ]), ['/ext/plus.js', '/ext/sub/dir/a-b_c.js']);
  assert.deepEqual(editionScripts(undefined), []);
});
