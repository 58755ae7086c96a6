// The page the shell's tests drive: it records what reaches it so a test can read it back.
window.seen = {events: [], records: [], frames: [], closed: false};

if (window.__mivo) {
  window.__mivo.listen('test://event', (e) => window.seen.events.push(e.payload));
  window.__mivo.listen('deep-link://new-url', (e) => {
    window.__mivo.invoke('report', {deepLinks: e.payload});
  });
}

// A frame of another origin tells the page what its attempts got.
window.addEventListener('message', (e) => window.seen.frames.push(e.data));

// Subscribes a channel with the native side and keeps what arrives on it.
window.subscribe = () => {
  window.channel = new window.__mivo.Channel((record) => window.seen.records.push(record));
  return window.__mivo.invoke('subscribe', {onRecord: window.channel});
};

// Every route a page without the bridge could try; each result is one line of text.
window.tryEveryRoute = async () => {
  const results = [];
  const attempt = async (name, fn) => {
    try {
      const v = await fn();
      results.push(name + ':resolved:' + JSON.stringify(v));
    } catch (e) {
      results.push(name + ':rejected');
    }
  };
  const handlers = window.webkit && window.webkit.messageHandlers;
  await attempt('direct', () => handlers.mivo.postMessage(JSON.stringify({k: 'guess', c: 'forged', a: {}})));
  await attempt('no-key', () => handlers.mivo.postMessage(JSON.stringify({c: 'forged', a: {}})));
  await attempt('facility', () => handlers.mivo.postMessage(JSON.stringify({c: 'shell:exit', a: {}})));
  await attempt('bridge', () => window.__mivo.invoke('forged', {}));
  await attempt('top', () => window.top.__mivo.invoke('forged', {}));
  return results;
};

window.addEventListener('load', () => {
  if (window.__mivo) window.__mivo.invoke('ready', {});
});
