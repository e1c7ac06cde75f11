// The page-side part of the small DOM, run once in every frame's script
// engine. It is called with (global, natives, elements, title) and answers the
// hooks the view calls later (timers, load events).
#pragma once

namespace plat::webdetail {

inline constexpr const char* kDomPrelude = R"JS((function (G, N, elems, initialTitle) {
  'use strict';
  var timers = {};
  var nextTimer = 1;
  var readyListeners = [];
  var loadListeners = [];
  var title = initialTitle;
  var globalsBefore = Object.getOwnPropertyNames(G);

  G.window = G;
  G.self = G;
  G.frames = G;
  if (G.top === undefined) { G.top = G; }
  if (G.parent === undefined) { G.parent = G; }

  function addTimer(fn, ms, args, repeat) {
    var id = nextTimer++;
    timers[id] = { fn: fn, args: args, repeat: repeat };
    N.setTimer(id, Number(ms) || 0, repeat);
    return id;
  }
  G.setTimeout = function (fn, ms) { return addTimer(fn, ms, Array.prototype.slice.call(arguments, 2), false); };
  G.setInterval = function (fn, ms) { return addTimer(fn, ms, Array.prototype.slice.call(arguments, 2), true); };
  G.clearTimeout = G.clearInterval = function (id) {
    if (timers[id]) { delete timers[id]; N.clearTimer(id); }
  };

  function join(args) {
    var parts = [];
    for (var i = 0; i < args.length; i++) { parts.push(String(args[i])); }
    return parts.join(' ');
  }
  G.console = {
    log: function () { N.log(join(arguments)); },
    info: function () { N.log(join(arguments)); },
    debug: function () { N.log(join(arguments)); },
    warn: function () { N.log('warn: ' + join(arguments)); },
    error: function () { N.log('error: ' + join(arguments)); }
  };
  G.alert = function (m) { N.log('alert: ' + String(m)); };
  G.confirm = function (m) { N.log('confirm: ' + String(m)); return true; };

  G.navigator = { userAgent: N.userAgent(), platform: 'Linux', language: 'zh-CN', cookieEnabled: true, onLine: true };

  var urlPattern = /^([a-zA-Z][a-zA-Z0-9+.\-]*:)(?:\/\/([^\/?#]*))?([^?#]*)(\?[^#]*)?(#.*)?$/;
  function part(i) {
    var m = urlPattern.exec(N.href());
    return m && m[i] ? m[i] : '';
  }
  var location = {};
  Object.defineProperty(location, 'href', {
    get: function () { return N.href(); },
    set: function (v) { N.navigate(String(v)); },
    enumerable: true
  });
  Object.defineProperty(location, 'protocol', { get: function () { return part(1); }, enumerable: true });
  Object.defineProperty(location, 'host', { get: function () { return part(2); }, enumerable: true });
  Object.defineProperty(location, 'hostname', {
    get: function () { return part(2).replace(/:\d*$/, ''); }, enumerable: true });
  Object.defineProperty(location, 'port', {
    get: function () { var m = /:(\d*)$/.exec(part(2)); return m ? m[1] : ''; }, enumerable: true });
  Object.defineProperty(location, 'pathname', { get: function () { return part(3); }, enumerable: true });
  Object.defineProperty(location, 'search', { get: function () { return part(4); }, enumerable: true });
  Object.defineProperty(location, 'hash', { get: function () { return part(5); }, enumerable: true });
  Object.defineProperty(location, 'origin', {
    get: function () { return part(1) + '//' + part(2); }, enumerable: true });
  location.assign = function (u) { N.navigate(String(u)); };
  location.replace = function (u) { N.navigate(String(u)); };
  location.reload = function () { N.navigate(N.href()); };
  location.toString = function () { return N.href(); };
  Object.defineProperty(G, 'location', {
    get: function () { return location; },
    set: function (v) { N.navigate(String(v)); },
    configurable: false
  });

  function Style() {}
  function Element(tag, index, data) {
    this.tagName = String(tag).toUpperCase();
    this.nodeName = this.tagName;
    this.nodeType = 1;
    this.id = data && data.id ? data.id : '';
    this.style = new Style();
    this.childNodes = [];
    this.children = this.childNodes;
    this.className = data && data.attributes && data.attributes['class'] ? data.attributes['class'] : '';
    this._attrs = {};
    this._text = data && data.text ? data.text : '';
    this._index = index;
    if (data && data.attributes) {
      for (var k in data.attributes) {
        if (Object.prototype.hasOwnProperty.call(data.attributes, k)) { this._attrs[k] = data.attributes[k]; }
      }
    }
    if (this.tagName === 'INPUT' || this.tagName === 'TEXTAREA' || this.tagName === 'SELECT') {
      this.value = this.tagName === 'TEXTAREA' ? this._text : (this._attrs.value || '');
    }
  }
  Element.prototype.getAttribute = function (n) {
    n = String(n).toLowerCase();
    return Object.prototype.hasOwnProperty.call(this._attrs, n) ? this._attrs[n] : null;
  };
  Element.prototype.setAttribute = function (n, v) {
    n = String(n).toLowerCase();
    if (n === 'src' && this.tagName === 'IFRAME') { this.src = v; return; }
    this._attrs[n] = String(v);
    if (n === 'id') { this.id = String(v); }
  };
  Element.prototype.removeAttribute = function (n) { delete this._attrs[String(n).toLowerCase()]; };
  Element.prototype.hasAttribute = function (n) {
    return Object.prototype.hasOwnProperty.call(this._attrs, String(n).toLowerCase());
  };
  Element.prototype.appendChild = function (c) { this.childNodes.push(c); return c; };
  Element.prototype.removeChild = function (c) {
    var i = this.childNodes.indexOf(c);
    if (i >= 0) { this.childNodes.splice(i, 1); }
    return c;
  };
  Element.prototype.insertBefore = function (c) { this.childNodes.push(c); return c; };
  Element.prototype.addEventListener = function () {};
  Element.prototype.removeEventListener = function () {};
  Element.prototype.focus = function () {};
  Element.prototype.blur = function () {};
  Element.prototype.click = function () {
    if (typeof this.onclick === 'function' && this.onclick() === false) { return; }
    if (this.tagName === 'A' && this._attrs.href !== undefined) { N.navigate(String(this._attrs.href), true); }
  };
  ['textContent', 'innerHTML', 'innerText'].forEach(function (name) {
    Object.defineProperty(Element.prototype, name, {
      get: function () { return this._text; },
      set: function (v) { this._text = String(v); },
      enumerable: true
    });
  });
  Object.defineProperty(Element.prototype, 'src', {
    get: function () { return this._attrs.src || ''; },
    set: function (v) {
      v = String(v);
      this._attrs.src = v;
      if (this.tagName === 'IFRAME' && this._index >= 0) { N.frameNavigate(this._index, v); }
    },
    enumerable: true
  });

  var elements = [];
  for (var i = 0; i < elems.length; i++) { elements.push(new Element(elems[i].tag, i, elems[i])); }

  var documentElement = new Element('html', -1, null);
  var head = new Element('head', -1, null);
  var body = new Element('body', -1, null);
  documentElement.appendChild(head);
  documentElement.appendChild(body);

  var document = {
    nodeType: 9,
    documentElement: documentElement,
    head: head,
    body: body,
    readyState: 'loading',
    getElementById: function (id) {
      id = String(id);
      for (var i = 0; i < elements.length; i++) { if (elements[i].id === id) { return elements[i]; } }
      return null;
    },
    getElementsByTagName: function (tag) {
      tag = String(tag).toUpperCase();
      var out = [];
      for (var i = 0; i < elements.length; i++) {
        if (tag === '*' || elements[i].tagName === tag) { out.push(elements[i]); }
      }
      return out;
    },
    querySelector: function (sel) {
      sel = String(sel);
      if (sel.charAt(0) === '#') { return document.getElementById(sel.substring(1)); }
      var list = document.getElementsByTagName(sel);
      return list.length ? list[0] : null;
    },
    createElement: function (tag) { return new Element(tag, -1, null); },
    createTextNode: function (t) { return { nodeType: 3, textContent: String(t) }; },
    addEventListener: function (type, fn) {
      if (type === 'DOMContentLoaded' && typeof fn === 'function') { readyListeners.push(fn); }
    },
    removeEventListener: function () {}
  };
  Object.defineProperty(document, 'title', {
    get: function () { return title; },
    set: function (v) { title = String(v); },
    enumerable: true
  });
  Object.defineProperty(document, 'cookie', {
    get: function () { return N.getCookie(); },
    set: function (v) { N.setCookie(String(v)); },
    enumerable: true
  });
  Object.defineProperty(document, 'location', {
    get: function () { return location; },
    set: function (v) { N.navigate(String(v)); },
    enumerable: true
  });
  Object.defineProperty(document, 'URL', { get: function () { return N.href(); }, enumerable: true });
  G.document = document;

  G.addEventListener = function (type, fn) {
    if (typeof fn !== 'function') { return; }
    if (type === 'load') { loadListeners.push(fn); }
    if (type === 'DOMContentLoaded') { readyListeners.push(fn); }
  };
  G.removeEventListener = function () {};

  function XMLHttpRequest() {
    this.readyState = 0;
    this.status = 0;
    this.responseText = '';
    this._headers = {};
    this._answerHeaders = '';
  }
  XMLHttpRequest.prototype.open = function (method, url, async) {
    this._method = String(method).toUpperCase();
    this._url = String(url);
    this._async = async !== false;
    this.readyState = 1;
  };
  XMLHttpRequest.prototype.setRequestHeader = function (k, v) { this._headers[String(k)] = String(v); };
  XMLHttpRequest.prototype.getAllResponseHeaders = function () { return this._answerHeaders; };
  XMLHttpRequest.prototype.getResponseHeader = function (name) {
    var lines = this._answerHeaders.split('\r\n');
    name = String(name).toLowerCase();
    for (var i = 0; i < lines.length; i++) {
      var c = lines[i].indexOf(':');
      if (c > 0 && lines[i].substring(0, c).toLowerCase() === name) { return lines[i].substring(c + 1).replace(/^\s+/, ''); }
    }
    return null;
  };
  XMLHttpRequest.prototype.send = function (data) {
    var self = this;
    var answer = JSON.parse(N.xhr(this._method, this._url, data === undefined || data === null ? '' : String(data),
                                  JSON.stringify(this._headers)));
    function deliver() {
      self.readyState = 4;
      self.status = answer.status;
      self.responseText = answer.body;
      self._answerHeaders = answer.headers;
      if (answer.status === 0 && typeof self.onerror === 'function') { self.onerror(); }
      if (typeof self.onreadystatechange === 'function') { self.onreadystatechange(); }
      if (answer.status !== 0 && typeof self.onload === 'function') { self.onload(); }
    }
    if (this._async) { G.setTimeout(deliver, 0); } else { deliver(); }
  };
  G.XMLHttpRequest = XMLHttpRequest;

  function callAll(list, self) {
    for (var i = 0; i < list.length; i++) {
      try { list[i].call(self, { type: 'event' }); } catch (e) { N.log('error: ' + String(e)); }
    }
  }

  // Every function this set-up made (values, getters and setters of the objects it put
  // on the global object, their prototypes and what they hold): the view's own, never
  // the page's. The list stays with the hooks, out of the page's reach.
  var builtins = [];
  var seen = [G, Object.prototype, Function.prototype, Array.prototype];
  function collect(v, depth) {
    if (v === null || v === undefined || (typeof v !== 'object' && typeof v !== 'function')) { return; }
    if (depth > 8 || seen.indexOf(v) >= 0) { return; }
    seen.push(v);
    if (typeof v === 'function') { builtins.push(v); }
    var names = Object.getOwnPropertyNames(v);
    for (var n = 0; n < names.length; n++) {
      var d = Object.getOwnPropertyDescriptor(v, names[n]);
      if (!d) { continue; }
      collect(d.value, depth + 1);
      collect(d.get, depth + 1);
      collect(d.set, depth + 1);
    }
    collect(Object.getPrototypeOf(v), depth + 1);
  }
  var globalsNow = Object.getOwnPropertyNames(G);
  for (var g = 0; g < globalsNow.length; g++) {
    if (globalsBefore.indexOf(globalsNow[g]) >= 0) { continue; }
    var gd = Object.getOwnPropertyDescriptor(G, globalsNow[g]);
    if (!gd) { continue; }
    collect(gd.value, 0);
    collect(gd.get, 0);
    collect(gd.set, 0);
  }
  collect(location, 0);
  collect(document, 0);
  for (var b = 0; b < elements.length; b++) { collect(elements[b], 0); }

  return {
    builtins: builtins,
    fire: function (id) {
      var t = timers[id];
      if (!t) { return; }
      if (!t.repeat) { delete timers[id]; }
      if (typeof t.fn === 'function') { t.fn.apply(G, t.args); } else { (0, eval)(String(t.fn)); }
    },
    ready: function () {
      document.readyState = 'interactive';
      callAll(readyListeners, document);
    },
    load: function () {
      document.readyState = 'complete';
      if (typeof G.onload === 'function') {
        try { G.onload({ type: 'load' }); } catch (e) { N.log('error: ' + String(e)); }
      }
      callAll(loadListeners, G);
    },
    title: function () { return title; }
  };
}))JS";

}  // namespace plat::webdetail
