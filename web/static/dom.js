// The safe element builder and the icon set. Inventory data (VM names,
// annotations, paths) may be hostile, so it only ever becomes text nodes:
// nothing in the client parses HTML.

const SVG_NS = 'http://www.w3.org/2000/svg';

const ATTRS = new Set([
  'id', 'type', 'for', 'name', 'placeholder', 'autocomplete', 'title', 'role',
  'tabindex', 'disabled', 'checked', 'required', 'accept', 'scope', 'colspan',
  'spellcheck', 'hidden', 'href', 'inputmode', 'maxlength',
]);

const SVG_TAGS = new Set(['svg', 'path', 'text', 'g', 'title']);
const SVG_ATTRS = new Set([
  'viewBox', 'width', 'height', 'd', 'x', 'y', 'class', 'role', 'text-anchor',
  'stroke-width', 'stroke-linecap', 'fill', 'aria-label', 'aria-hidden', 'focusable', 'tabindex',
]);

// Bidirectional formatting characters (embeddings, overrides, isolates, marks).
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/;

// A text with a bidirectional formatting character, between FIRST STRONG
// ISOLATE and POP DIRECTIONAL ISOLATE: a name with a right-to-left override
// shows as stored and cannot reverse the text around it.
export function isolated(text) {
  const t = String(text);
  return BIDI_CONTROLS.test(t) ? '\u2068' + t + '\u2069' : t;
}

function appendChildren(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false || c === true) continue;
    if (Array.isArray(c)) appendChildren(el, c);
    else if (typeof c === 'string' || typeof c === 'number') el.appendChild(document.createTextNode(isolated(c)));
    else el.appendChild(c);
  }
}

function setAttr(el, name, value) {
  el.setAttribute(name, value === true ? '' : String(value));
}

// h(tag, props, ...children): an HTML element with allow-listed attributes.
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  if (props) {
    for (const name of Object.keys(props)) {
      const value = props[name];
      if (name.length > 2 && name.startsWith('on') && typeof value === 'function') {
        el.addEventListener(name.slice(2).toLowerCase(), value);
        continue;
      }
      const allowed = name === 'class' || name.startsWith('aria-') || name.startsWith('data-') || ATTRS.has(name);
      if (!allowed) throw new Error('attribute not allowed: ' + name);
      if (value === null || value === undefined || value === false) continue;
      if (name === 'href' && !(typeof value === 'string' && value.startsWith('#'))) {
        throw new Error('only in-page hrefs are allowed');
      }
      setAttr(el, name, value);
    }
  }
  appendChildren(el, children);
  return el;
}

// s(tag, props, ...children): chart graphics from a small allow-list.
export function s(tag, props, ...children) {
  if (!SVG_TAGS.has(tag)) throw new Error('svg element not allowed: ' + tag);
  const el = document.createElementNS(SVG_NS, tag);
  if (props) {
    for (const name of Object.keys(props)) {
      if (!SVG_ATTRS.has(name)) throw new Error('svg attribute not allowed: ' + name);
      const value = props[name];
      if (value === null || value === undefined || value === false) continue;
      setAttr(el, name, value);
    }
  }
  appendChildren(el, children);
  return el;
}

// mount(el, ...children): replaces every child of el.
export function mount(el, ...children) {
  el.replaceChildren();
  appendChildren(el, children);
  return el;
}

const ICONS = Object.assign(Object.create(null), {
  search: 'M11 4a7 7 0 1 0 0 14a7 7 0 1 0 0-14zM20 20l-4.2-4.2',
  refresh: 'M20 12a8 8 0 1 1-2.34-5.66M20 4v5h-5',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  upload: 'M12 20V9M7 14l5-5 5 5M5 4h14',
  chevron: 'M9 6l6 6-6 6',
  close: 'M6 6l12 12M18 6L6 18',
  sort: 'M8 9l4-4 4 4M8 15l4 4 4-4',
  up: 'M7 14l5-5 5 5',
  down: 'M7 10l5 5 5-5',
  home: 'M4 11l8-7 8 7M6 9.5V20h12V9.5',
  info: 'M12 3a9 9 0 1 0 0 18a9 9 0 1 0 0-18zM12 11v5M12 8h.01',
  log: 'M5 6h14M5 12h14M5 18h9',
  top: 'M12 20V8M6 13l6-6 6 6M5 4h14',
  power: 'M12 3v9M7.05 6.5a7 7 0 1 0 9.9 0',
  caret: 'M7 10l5 5 5-5',
  more: 'M5 12h.01M12 12h.01M19 12h.01',
  compare: 'M8 4v16M16 4v16M4 8h8M12 16h8',
  history: 'M4 12a8 8 0 1 0 2.34-5.66M4 4v5h5M12 8v4l3 2',
  server: 'M4 5h16v6H4zM4 13h16v6H4zM8 8h.01M8 16h.01',
  calendar: 'M5 6h14v14H5zM5 10h14M9 3v4M15 3v4',
  report: 'M6 3h9l4 4v14H6zM14 3v5h5M9 13h6M9 17h6',
  table: 'M4 5h16v14H4zM4 10h16M4 15h16M10 5v14',
  save: 'M5 4h11l3 3v13H5zM8 4v5h7V4M8 20v-6h8v6',
  exit: 'M14 4h5v16h-5M10 8l-4 4 4 4M6 12h10',
});

let logoCount = 0;

function svgRaw(tag, attrs) {
  const el = document.createElementNS(SVG_NS, tag);
  for (const k of Object.keys(attrs)) el.setAttribute(k, String(attrs[k]));
  return el;
}

// The brand mark: a small mascot peeking out of a hole in a mound. Built here
// from fixed artwork (it needs a clipping path, which the chart builder does
// not offer); colours come from the stylesheet so it follows the theme.
function logo(size) {
  const height = size;
  const width = Math.round(size * 32 / 18.8);
  const id = 'logo-clip-' + (++logoCount);
  const svg = svgRaw('svg', {
    class: 'logo', viewBox: '0 0 32 18.8', width, height,
    'aria-hidden': 'true', focusable: 'false',
  });
  const defs = svgRaw('defs', {});
  const clip = svgRaw('clipPath', { id });
  clip.appendChild(svgRaw('path', { d: 'M0 0H32V13.6H0Z' }));
  defs.appendChild(clip);
  svg.appendChild(defs);
  svg.appendChild(svgRaw('path', { class: 'logo-mound', d: 'M0 18.8C3 10.5 29 10.5 32 18.8Z' }));
  svg.appendChild(svgRaw('ellipse', { class: 'logo-hole', cx: 16, cy: 13.8, rx: 6.4, ry: 1.9 }));
  const body = svgRaw('g', { 'clip-path': 'url(#' + id + ')' });
  body.appendChild(svgRaw('path', { class: 'logo-body', d: 'M11.2 14.5V6.6a4.8 4.8 0 0 1 9.6 0v7.9Z' }));
  body.appendChild(svgRaw('path', { class: 'logo-belly', d: 'M13.6 14.5V9.8a2.4 2.4 0 0 1 4.8 0v4.7Z' }));
  body.appendChild(svgRaw('circle', { class: 'logo-eye', cx: 14.3, cy: 5.9, r: 0.85 }));
  body.appendChild(svgRaw('circle', { class: 'logo-eye', cx: 17.7, cy: 5.9, r: 0.85 }));
  body.appendChild(svgRaw('path', { class: 'logo-nose', d: 'M15.2 7.6h1.6l-.8 1Z' }));
  svg.appendChild(body);
  return svg;
}

// icon(name, size, viewBox): an outline icon in the current text colour.
export function icon(name, size = 19, viewBox = '0 0 24 24') {
  if (name === 'logo') return logo(size);
  const el = s('svg', {
    class: 'icon', viewBox, width: size, height: size, fill: 'none',
    'stroke-width': 2, 'stroke-linecap': 'round', 'aria-hidden': 'true', focusable: 'false',
  });
  el.setAttribute('stroke', 'currentColor');
  el.setAttribute('stroke-linejoin', 'round');
  const d = ICONS[name];
  if (d) el.appendChild(s('path', { d }));
  return el;
}
