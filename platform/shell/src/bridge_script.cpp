#include "bridge.hpp"

namespace platform::shell {

// Injected at document start into the top frame of app-origin pages of the main view only.
// The key stays in this closure: frames of other origins cannot reach it, and a call without
// it is dropped natively.
const char* const kBridgeScript = R"JS((() => {
  'use strict';
  if (window.top !== window || window.__mivo) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.mivo;
  if (!handler) return;
  const key = '@KEY@';
  // Where the window's media files are served for the players ("" when nowhere).
  const mediaBase = '@MEDIA@';
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse, stringify = JSON.stringify;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  function invoke(command, args) {
    let text;
    try {
      text = stringify({k: key, c: String(command), a: args === undefined ? {} : args});
    } catch (e) {
      return Promise.reject({message: String(e)});
    }
    return post(text).then((answer) => {
      const r = parse(answer);
      if (r.ok) return r.value;
      throw r.error;
    });
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      channels.set(this.id, this);
    }
    toJSON() { return {__mivoChannel: this.id}; }
    close() {
      if (channels.delete(this.id))
        invoke('shell:channel_close', {id: this.id}).catch(() => {});
    }
  }

  function listen(event, fn) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, set = new Set());
    set.add(fn);
    return () => set.delete(fn);
  }

  function deliver(batch) {
    for (const [kind, target, payload] of parse(batch)) {
      const fns = kind === 0 ? [...(listeners.get(target) || [])]
                             : (channels.has(target) ? [channels.get(target).onmessage] : []);
      for (const fn of fns) {
        if (typeof fn !== 'function') continue;
        try { kind === 0 ? fn({event: target, payload}) : fn(payload); } catch (e) { console.error(e); }
      }
    }
  }

  const fixed = {writable: false, configurable: false, enumerable: false};
  Object.defineProperty(window, '__mivo', {...fixed, value: Object.freeze({invoke, listen, Channel, mediaBase})});
  Object.defineProperty(window, '__mivoDeliver', {...fixed, value: deliver});
})();)JS";

}  // namespace platform::shell
