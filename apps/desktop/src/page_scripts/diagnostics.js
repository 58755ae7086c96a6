// Keeps the page's recent problems (console errors and warnings, uncaught errors, rejected
// promises, failed fetches) in a small buffer for the diagnose drain. Runs at the start of
// every page, before the page's own scripts; never throws into the page.
(function () {
  if (window.__mivoDiag) return;
  var MAX_ENTRIES = 60;
  var entries = [];
  var keys = [];

  function record(level, kind, message, source) {
    try {
      var text = String(message == null ? '' : message).replace(/\s+/g, ' ').trim().slice(0, 320);
      if (!text) return;
      var key = level + '|' + kind + '|' + text.slice(0, 96);
      if (keys.indexOf(key) !== -1) return;
      var entry = { t: Date.now(), level: level, kind: kind, message: text };
      if (source != null) entry.source = String(source).slice(0, 120);
      entries.push(entry);
      keys.push(key);
      if (entries.length > MAX_ENTRIES) {
        entries.shift();
        keys.shift();
      }
    } catch (e) {}
  }
  function format(args) {
    var parts = [];
    for (var i = 0; i < args.length; i++) {
      var v = args[i];
      if (typeof v === 'string') {
        parts.push(v);
        continue;
      }
      var json;
      try { json = JSON.stringify(v); } catch (e) { json = undefined; }
      if (typeof json !== 'string') {
        try { json = String(v); } catch (e) { json = Object.prototype.toString.call(v); }
      }
      parts.push(json);
    }
    return parts.join(' ');
  }
  ['error', 'warn'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      record(level, 'console', format(arguments));
      if (typeof original === 'function') return original.apply(this, arguments);
    };
  });
  window.addEventListener('error', function (e) {
    record('error', 'uncaught', e.message, (e.filename || '') + ':' + e.lineno);
  });
  window.addEventListener('unhandledrejection', function (e) {
    var reason = e.reason;
    record('error', 'promise', reason && reason.message ? reason.message : String(reason));
  });
  if (typeof window.fetch === 'function') {
    var originalFetch = window.fetch;
    window.fetch = function (input) {
      var address = '';
      try {
        address = typeof input === 'string' ? input : (input && input.url) || '';
        address = String(address).split('?')[0];
      } catch (e) {}
      return originalFetch.apply(this, arguments).then(function (response) {
        if (!response.ok) record('error', 'fetch', response.status + ' ' + address.slice(-96));
        return response;
      }, function (error) {
        record('error', 'fetch', String(error) + ' ' + address.slice(-64));
        throw error;
      });
    };
  }
  window.__mivoDiag = {
    drain: function (clear) {
      var copy = entries.slice();
      if (clear) {
        entries = [];
        keys = [];
      }
      return copy;
    }
  };
})();
