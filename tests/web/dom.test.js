import test from 'node:test';
import assert from 'node:assert/strict';
import { installFakeDom } from './fake-dom.js';

installFakeDom();
const { h, s, mount, icon, isolated } = await import('../../web/static/dom.js');

test('h refuses attributes outside its allow-list with the exact texts', () => {
  const cases = [
    [{ style: 'color:red' }, 'attribute not allowed: style'],
    [{ onclick: 'alert(1)' }, 'attribute not allowed: onclick'],
    [{ srcdoc: 'x' }, 'attribute not allowed: srcdoc'],
    [{ href: 'javascript:alert(1)' }, 'only in-page hrefs are allowed'],
    [{ href: 'https://example.com/' }, 'only in-page hrefs are allowed'],
    [{ href: 42 }, 'only in-page hrefs are allowed'],
  ];
  for (const [props, text] of cases) {
    assert.throws(() => h('a', props), (e) => e.message === text, JSON.stringify(props));
  }
});

test('h sets allowed props, skips null and false, and listens to functions', () => {
  let clicked = 0;
  const el = h('button', {
    class: 'btn', id: 'x', 'aria-label': 'Go', 'data-k': 7, disabled: true, hidden: false, title: null,
    href: '#/overview', onClick: () => clicked++,
  });
  assert.equal(el.getAttribute('class'), 'btn');
  assert.equal(el.getAttribute('aria-label'), 'Go');
  assert.equal(el.getAttribute('data-k'), '7');
  assert.equal(el.getAttribute('disabled'), '');
  assert.equal(el.hasAttribute('hidden'), false);
  assert.equal(el.hasAttribute('title'), false);
  assert.equal(el.getAttribute('href'), '#/overview');
  el.listeners.click[0]();
  assert.equal(clicked, 1);
});

test('children become text nodes, lists flatten, null and false vanish', () => {
  const hostile = '<img src=x onerror=alert(1)><script>alert(1)</script>';
  const el = h('div', null, hostile, [1, [null, 'b', false]], h('span', null, 'c'));
  assert.equal(el.childNodes.length, 4);
  assert.equal(el.childNodes[0].nodeType, 3);
  assert.equal(el.childNodes[0].data, hostile);
  assert.equal(el.textContent, hostile + '1bc');
  mount(el, 'only');
  assert.equal(el.textContent, 'only');
});

test('s allows only chart elements and attributes', () => {
  assert.throws(() => s('foreignObject'), (e) => e.message === 'svg element not allowed: foreignObject');
  assert.throws(() => s('script'), (e) => e.message === 'svg element not allowed: script');
  assert.throws(() => s('path', { onload: 'x' }), (e) => e.message === 'svg attribute not allowed: onload');
  assert.throws(() => s('path', { href: '#a' }), (e) => e.message === 'svg attribute not allowed: href');
  const p = s('path', { d: 'M0 0L1 1', 'stroke-width': 2 });
  assert.equal(p.namespaceURI, 'http://www.w3.org/2000/svg');
  assert.equal(p.getAttribute('d'), 'M0 0L1 1');
});

test('icons: known names draw a path, unknown ones are empty, logos get their own clip ids', () => {
  const known = icon('search');
  assert.equal(known.getAttribute('aria-hidden'), 'true');
  assert.equal(known.getAttribute('focusable'), 'false');
  assert.equal(known.getAttribute('width'), '19');
  assert.equal(known.children.length, 1);
  assert.equal(icon('constructor').children.length, 0);
  assert.equal(icon('nope', 12).getAttribute('width'), '12');
  const clipId = (svg) => svg.children[0].children[0].getAttribute('id');
  const a = icon('logo', 18.8);
  const b = icon('logo', 18.8);
  assert.match(clipId(a), /^logo-clip-\d+$/);
  assert.notEqual(clipId(a), clipId(b));
  assert.equal(a.getAttribute('width'), '32');
  assert.equal(icon('logo', 22).getAttribute('width'), String(Math.round(22 * 32 / 18.8)));
});

test('tone labels: known tones get a pill, any other word plain text', async () => {
  const { pill } = await import('../../web/static/widgets.js');
  const ok = pill('Current', 'ok');
  assert.equal(ok.getAttribute('class'), 'pill pill-ok');
  assert.equal(ok.textContent, 'Current');
  for (const tone of ['constructor', '__proto__', 'toString', '', undefined, 'OK']) {
    assert.equal(pill('<b>x</b>', tone), '<b>x</b>', String(tone));
  }
});

test('texts with bidirectional controls are isolated, others kept as they are', () => {
  const cases = [
    ['web-prod-01', 'web-prod-01'],
    ['\u202Egnp.exe', '\u2068\u202Egnp.exe\u2069'],
    ['a\u2067b', '\u2068a\u2067b\u2069'],
    ['\u200Fmark', '\u2068\u200Fmark\u2069'],
    ['שלום', 'שלום'],  // right-to-left letters alone need no isolation
  ];
  for (const [text, shown] of cases) {
    assert.equal(isolated(text), shown, JSON.stringify(text));
    const el = h('td', null, 'VM ', text, ' is off');
    assert.equal(el.textContent, 'VM ' + shown + ' is off');
  }
});
