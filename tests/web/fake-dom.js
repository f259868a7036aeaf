// A minimal stand-in for the browser's document, enough for the element
// builder: elements with attributes, listeners and children, and text nodes.
class Node {
  constructor() { this.childNodes = []; this.parentNode = null; }
  appendChild(n) { n.parentNode = this; this.childNodes.push(n); return n; }
  replaceChildren(...ns) { this.childNodes = []; for (const n of ns) this.appendChild(n); }
  get textContent() { return this.childNodes.map((c) => c.textContent).join(''); }
}
class Text extends Node {
  constructor(data) { super(); this.data = data; this.nodeType = 3; }
  get textContent() { return this.data; }
}
class Element extends Node {
  constructor(tag, ns) {
    super();
    this.tagName = tag;
    this.namespaceURI = ns || 'http://www.w3.org/1999/xhtml';
    this.attributes = new Map();
    this.listeners = {};
    this.nodeType = 1;
  }
  setAttribute(k, v) { this.attributes.set(k, String(v)); }
  getAttribute(k) { return this.attributes.has(k) ? this.attributes.get(k) : null; }
  hasAttribute(k) { return this.attributes.has(k); }
  addEventListener(type, fn) { (this.listeners[type] ||= []).push(fn); }
  get children() { return this.childNodes.filter((c) => c.nodeType === 1); }
}
export function installFakeDom() {
  globalThis.document = {
    createElement: (tag) => new Element(tag),
    createElementNS: (ns, tag) => new Element(tag, ns),
    createTextNode: (t) => new Text(t),
    addEventListener: () => {},
  };
  return globalThis.document;
}
