// The outcome of the last capture, or {pending: true} while it runs (or never ran).
(function () {
  var cap = window.__mivoCap;
  if (!cap || cap.pending === true) return { pending: true };
  var copy = {};
  for (var k in cap) if (k !== 'pending') copy[k] = cap[k];
  return copy;
})()
