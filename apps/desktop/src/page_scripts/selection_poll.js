// The picker's result, delivered once; null when there is none yet.
(function () {
  var c = window.__mivoSelector;
  var result = c && c.result ? c.result : null;
  if (c) c.result = null;
  return result;
})()
