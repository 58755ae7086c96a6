// What diagnose reports: the recorder's entries, a few checks of the page and, on request,
// the page's own fetch and XHR requests.
(function (o) {
  o = o || {};
  var collapse = function (s) { return String(s == null ? '' : s).replace(/\s+/g, ' ').trim(); };
  var recorder = window.__mivoDiag;
  var events = recorder && typeof recorder.drain === 'function' ? recorder.drain(o.clear !== false) : [];

  var broken = 0;
  var images = document.images || [];
  for (var i = 0; i < images.length; i++) {
    if (images[i].complete && images[i].naturalWidth === 0) broken++;
  }
  var shown = [];
  var alerts = document.querySelectorAll('[role=alert], [data-testid*=error i], .error, #webpack-dev-server-client-overlay');
  for (var j = 0; j < alerts.length && shown.length < 5; j++) {
    var text = collapse(alerts[j].innerText || alerts[j].textContent).slice(0, 160);
    if (text) shown.push(text);
  }
  var bodyText = document.body ? collapse(document.body.innerText) : '';

  var checks = [];
  if (document.readyState !== 'complete') checks.push({ id: 'loading', detail: document.readyState });
  if (collapse(document.title) === '') checks.push({ id: 'empty_title', detail: 'No document title' });
  if (bodyText.length < 2) checks.push({ id: 'empty_body', detail: 'Almost no visible text' });
  if (broken > 0) checks.push({ id: 'broken_images', detail: broken + ' broken image(s)' });
  if (shown.length > 0) checks.push({ id: 'visible_errors', detail: shown.join(' | ') });

  var answer = { url: location.href, title: document.title, readyState: document.readyState, checks: checks, events: events };
  if (o.include_network === true) {
    if (window.performance && typeof performance.getEntriesByType === 'function') {
      var found = performance.getEntriesByType('resource').filter(function (e) {
        return (e.initiatorType === 'fetch' || e.initiatorType === 'xmlhttprequest') && /^https?:/i.test(e.name);
      }).sort(function (a, b) { return a.startTime - b.startTime; });
      var requests = found.slice(0, 20).map(function (e) {
        var address;
        try {
          var u = new URL(e.name);
          address = u.origin + u.pathname;
        } catch (err) {
          address = String(e.name).split(/[?#]/)[0];
        }
        return { url: address.slice(0, 256), initiator: e.initiatorType, start_ms: e.startTime };
      });
      answer.network = { requests: requests, truncated: found.length > 20 };
    } else {
      answer.network = null;
    }
  }
  return answer;
})
