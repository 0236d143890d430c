// The campaign's document as an editable page. This script runs in the
// application's isolated world, once for every document the window loads; the
// document's own scripts never run (the policy in front of it forbids them). The
// window drives the document through this script and hears, through the
// "editor" object of the web channel, that the document changed (not the
// document: a template with an embedded picture runs to megabytes, and a copy
// of it at every key makes typing crawl) and the style at the caret after every
// caret move. The window asks for the document itself (snapshot) when it needs
// it as it is.
(function () {
  'use strict';
  if (window.pellimore)
    return;
  var bridge = null;
  // The document's number: the last part of its address (editor/<number>).
  var generation = parseInt(location.pathname.split('/').pop(), 10) || 0;

  function refuse() {
    window.pellimore = {refused: true};
    new QWebChannel(qt.webChannelTransport, function (channel) {
      channel.objects.editor.refused(generation);
    });
  }
  var flushed = 0;  // marker keys seen (see snapshot)
  // The policy element put in front of the document tells how it was given:
  // a whole page or a body fragment. The policy rules the page only from the
  // start of <head>: anywhere else Chromium ignores it and the document's own
  // scripts have run. Such a page is not edited (the window is told), so
  // nothing it made can be saved. Removing the element leaves the policy in
  // force.
  var guard = document.querySelector('meta[data-pellimore]');
  var guarded = !!guard && !!document.head && document.head.firstChild === guard &&
                (guard.getAttribute('http-equiv') || '').toLowerCase() === 'content-security-policy';
  var fullDocument = !!guard && guard.getAttribute('data-pellimore') === 'page';
  if (!guarded) {
    refuse();
    return;
  }
  guard.remove();

  var sheet = new CSSStyleSheet();
  sheet.replaceSync('body {margin: 8px 8px} td, th {resize: horizontal} img {resize: both}');

  function serialize() {
    var out;
    if (!fullDocument) {
      out = document.body ? document.body.innerHTML : '';
    } else {
      var doctype = document.doctype ? new XMLSerializer().serializeToString(document.doctype) + '\n' : '';
      out = doctype + document.documentElement.outerHTML;
    }
    // A size chosen at the caret and not yet typed with leaves nothing behind.
    if (pendingSpan && pendingSpan.isConnected && pendingSpan.textContent === ZWSP)
      out = out.replace(pendingSpan.outerHTML, '');
    return out;
  }

  function sync() {
    if (bridge)
      bridge.documentChanged(generation);
  }

  function hex(colour) {
    var m = /rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\)/.exec(colour || '');
    if (!m || (m[4] !== undefined && parseFloat(m[4]) === 0))
      return '';
    return '#' + [m[1], m[2], m[3]].map(function (v) {
      return ('0' + parseInt(v, 10).toString(16)).slice(-2);
    }).join('');
  }

  function caretElement() {
    var sel = document.getSelection();
    var node = sel && sel.rangeCount ? sel.focusNode : null;
    if (!node)
      return null;
    return node.nodeType === 1 ? node : node.parentElement;
  }

  function blockOf(el) {
    while (el && el !== document.body && getComputedStyle(el).display.indexOf('inline') === 0)
      el = el.parentElement;
    return el;
  }

  var toggles = ['bold', 'italic', 'underline', 'strikeThrough', 'justifyLeft', 'justifyCenter',
                 'justifyRight', 'insertOrderedList', 'insertUnorderedList'];

  function caretMoved() {
    if (!bridge)
      return;
    var state = {};
    toggles.forEach(function (c) { state[c] = document.queryCommandState(c); });
    var el = caretElement();
    state.hasElement = !!el;
    if (el) {
      var style = getComputedStyle(el);
      state.fontName = style.fontFamily.split(',')[0].trim().replace(/^["']|["']$/g, '');
      state.elementFontFamily = el.style.fontFamily.split(',')[0].trim().replace(/^["']|["']$/g, '');
      state.fontSize = parseFloat(style.fontSize);
      state.color = hex(style.color);
      var back = '';
      for (var b = el; b && !back; b = b.parentElement)
        back = hex(getComputedStyle(b).backgroundColor);
      state.backgroundColor = back || '#ffffff';
      var blocks = [];
      for (var e = blockOf(el); e && e !== document.documentElement; e = e.parentElement)
        blocks.push(e.tagName.toLowerCase());
      state.blocks = blocks;
    }
    bridge.caretMoved(generation, state);
  }

  // execCommand offers sizes 1 to 7 only: the wanted size marks the selection
  // with size 7, and those new marks become spans of the wanted style (marks of
  // size 7 the document had before are left alone). At a bare caret the text
  // typed next goes into a span of the wanted style, held open by a zero-width
  // space until the first keystroke.
  var pendingSpan = null;
  var earlierMarks = [];
  var ZWSP = '\u200b';

  function convertNewMarks(style) {
    Array.prototype.forEach.call(document.querySelectorAll('font[size="7"]'), function (font) {
      if (earlierMarks.indexOf(font) >= 0)
        return;
      var span = document.createElement('span');
      Object.keys(style).forEach(function (k) { span.style[k] = style[k]; });
      while (font.firstChild)
        span.appendChild(font.firstChild);
      font.parentNode.replaceChild(span, font);
    });
  }

  function placeAt(node, offset) {
    var range = document.createRange();
    range.setStart(node, offset);
    range.collapse(true);
    var sel = document.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
  }

  // The span waiting for text: emptied of its placeholder once text is in it,
  // dropped when text went elsewhere or another size was chosen first.
  function settlePendingSpan(typed) {
    var span = pendingSpan;
    if (!span)
      return;
    var sel = document.getSelection();
    var inside = sel && sel.rangeCount && span.contains(sel.focusNode);
    if (!span.isConnected) {
      pendingSpan = null;
      return;
    }
    if (span.textContent === ZWSP) {
      // Typed elsewhere, or another size chosen: the empty span goes.
      if (!inside || !typed) {
        span.remove();
        pendingSpan = null;
      }
      return;
    }
    var walker = document.createTreeWalker(span, NodeFilter.SHOW_TEXT);
    for (var n = walker.nextNode(); n; n = walker.nextNode()) {
      var at = n.data.indexOf(ZWSP);
      while (at >= 0) {
        var caretHere = inside && sel.focusNode === n;
        var offset = sel.focusOffset;
        n.deleteData(at, 1);
        if (caretHere)
          placeAt(n, offset > at ? offset - 1 : offset);
        at = n.data.indexOf(ZWSP);
      }
    }
    pendingSpan = null;
  }

  function wrapSelection(style) {
    var sel = document.getSelection();
    if (!sel || !sel.rangeCount)
      return;
    settlePendingSpan(false);
    if (sel.isCollapsed) {
      var span = document.createElement('span');
      Object.keys(style).forEach(function (k) { span.style[k] = style[k]; });
      var holder = document.createTextNode(ZWSP);
      span.appendChild(holder);
      sel.getRangeAt(0).insertNode(span);
      placeAt(holder, 1);
      pendingSpan = span;
      return;
    }
    earlierMarks = Array.prototype.slice.call(document.querySelectorAll('font[size="7"]'));
    document.execCommand('styleWithCSS', false, false);
    document.execCommand('fontSize', false, '7');
    convertNewMarks(style);
  }

  function input() {
    settlePendingSpan(true);
    sync();
  }

  var api = {
    exec: function (command, value) {
      document.body.focus();
      if (command === 'fontSizePx') {
        wrapSelection({fontSize: value + 'px'});
      } else {
        document.execCommand('styleWithCSS', false, command === 'foreColor' || command === 'hiliteColor');
        document.execCommand(command, false, value === undefined ? null : value);
      }
      sync();
      caretMoved();
    },
    insertText: function (text) {
      document.execCommand('insertText', false, text);
      sync();
    },
    insertHtml: function (html) {
      document.execCommand('insertHTML', false, html);
      sync();
    },
    insertImage: function (src, width, height, align) {
      var img = document.createElement('img');
      img.src = src;
      if (width > 0) img.width = width;
      if (height > 0) img.height = height;
      if (align) img.align = align;
      api.insertHtml(img.outerHTML);
    },
    setBackground: function (levels, url) {
      var el = blockOf(caretElement());
      for (var i = 0; el && i < levels; ++i)
        el = el.parentElement;
      if (el) {
        el.style.backgroundImage = "url('" + url.replace(/'/g, '%27') + "')";
        sync();
      }
    },
    createLink: function (url) {
      var sel = document.getSelection();
      if (sel && sel.isCollapsed)
        document.execCommand('insertHTML', false, '<a href="' + url.replace(/"/g, '&quot;') + '">' +
                             url.replace(/&/g, '&amp;').replace(/</g, '&lt;') + '</a>');
      else
        document.execCommand('createLink', false, url);
      sync();
    },
    // Puts the caret at offset of the first text node containing needle (tests, restore).
    placeCaret: function (needle, offset) {
      var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (var n = walker.nextNode(); n; n = walker.nextNode()) {
        var at = n.data.indexOf(needle);
        if (at >= 0) {
          var range = document.createRange();
          range.setStart(n, at + offset);
          range.collapse(true);
          var sel = document.getSelection();
          sel.removeAllRanges();
          sel.addRange(range);
          return true;
        }
      }
      return false;
    },
    selectText: function (needle) {
      var walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (var n = walker.nextNode(); n; n = walker.nextNode()) {
        var at = n.data.indexOf(needle);
        if (at >= 0) {
          var range = document.createRange();
          range.setStart(n, at);
          range.setEnd(n, at + needle.length);
          var sel = document.getSelection();
          sel.removeAllRanges();
          sel.addRange(range);
          return true;
        }
      }
      return false;
    },
    // The document as it is now, for the window's reads that must not miss a keystroke.
    snapshot: function () {
      return [generation, serialize(), flushed];
    },
    sync: sync
  };
  window.pellimore = api;

  function attach() {
    document.adoptedStyleSheets = [sheet];
    document.designMode = 'on';
    document.execCommand('defaultParagraphSeparator', false, 'p');
    document.addEventListener('input', input);
    document.addEventListener('selectionchange', caretMoved);
    document.addEventListener('keydown', function (e) {
      // The window's marker: every key typed before it has been handled.
      if (e.key === 'F24') {
        e.preventDefault();
        flushed += 1;
        return;
      }
      if (e.key === 'Tab' && !e.ctrlKey && !e.altKey) {
        e.preventDefault();
        document.execCommand('insertText', false, '\t');
      }
    });
  }

  function start() {
    attach();
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.editor;
      bridge.ready(generation, serialize());
      // The caret starts at the beginning of the text, and the window hears
      // its style.
      var sel = document.getSelection();
      if (sel && !sel.rangeCount && document.body) {
        var first = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT).nextNode();
        placeAt(first || document.body, 0);
      }
      caretMoved();
    });
  }

  if (document.readyState === 'loading')
    document.addEventListener('DOMContentLoaded', start);
  else
    start();
})();
