// A pointer drawn over the page so the person can watch what the agent does. It never takes
// input and never fails: {ok: true, moved} says whether it was placed.
(function (a) {
  try {
    a = a || {};
    var el = null;
    if (a.ref) el = document.querySelector('[data-mivo-ref="' + CSS.escape(String(a.ref)) + '"]');
    if (!el) return { ok: true, moved: false };
    el.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
    var box = el.getBoundingClientRect();
    var clamp = function (v, lo, hi) { return Math.min(Math.max(v, lo), hi); };
    var x = Math.round(clamp(box.left + Math.min(box.width / 2, 120), 4, window.innerWidth - 4));
    var y = Math.round(clamp(box.top + box.height / 2, 4, window.innerHeight - 4));

    var host = window.__mivoCursor;
    if (!host || !host.isConnected) {
      host = document.createElement('div');
      host.setAttribute('aria-hidden', 'true');
      host.style.cssText = 'all:initial;position:fixed;left:0;top:0;width:0;height:0;' +
        'z-index:2147483647;pointer-events:none';
      var root = host.attachShadow({ mode: 'closed' });
      var style = document.createElement('style');
      style.textContent =
        '.pointer{position:fixed;left:0;top:0;width:24px;height:24px;opacity:0;pointer-events:none;' +
        'transition:transform 480ms cubic-bezier(.22,.8,.24,1),opacity 220ms ease;' +
        'filter:drop-shadow(0 3px 6px rgba(0,0,0,.35))}' +
        '.pointer.on{opacity:1}' +
        '.pointer.still{transition:none}' +
        '.ring{position:fixed;left:0;top:0;width:34px;height:34px;margin:-17px 0 0 -17px;border-radius:50%;' +
        'box-sizing:border-box;border:2px solid rgba(124,92,255,.9);background:rgba(124,92,255,.18);' +
        'opacity:0;pointer-events:none;transform:translate(var(--x),var(--y))}' +
        '.ring.go{animation:mivo-ring 520ms ease-out}' +
        '@keyframes mivo-ring{from{opacity:.95;transform:translate(var(--x),var(--y)) scale(.3)}' +
        'to{opacity:0;transform:translate(var(--x),var(--y)) scale(1.5)}}' +
        '@media (prefers-reduced-motion: reduce){.pointer{transition:opacity 120ms ease}.ring.go{animation:none}}';
      var pointer = document.createElement('div');
      pointer.className = 'pointer';
      pointer.innerHTML = '<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">' +
        '<path d="M4 2.5l15 8.2-6.4 1.8-2.6 6.3L4 2.5z" fill="#7c5cff" stroke="#fff" stroke-width="1.6" ' +
        'stroke-linejoin="round"/></svg>';
      var ring = document.createElement('div');
      ring.className = 'ring';
      root.appendChild(style);
      root.appendChild(pointer);
      root.appendChild(ring);
      (document.documentElement || document.body).appendChild(host);
      host.__pointer = pointer;
      host.__ring = ring;
      host.__hide = 0;
      window.__mivoCursor = host;
      // Start below the target without a transition, so the first move glides up onto it.
      pointer.classList.add('still');
      pointer.style.transform = 'translate(' + x + 'px,' + (y + 40) + 'px)';
      void pointer.offsetWidth;
      pointer.classList.remove('still');
    }
    var p = host.__pointer, r = host.__ring;
    clearTimeout(host.__hide);
    p.classList.add('on');
    p.style.transform = 'translate(' + x + 'px,' + y + 'px)';
    host.__x = x;
    host.__y = y;
    if (a.action === 'click' || a.action === 'type') {
      setTimeout(function () {
        r.style.setProperty('--x', x + 'px');
        r.style.setProperty('--y', y + 'px');
        r.classList.remove('go');
        void r.offsetWidth;
        r.classList.add('go');
      }, 440);
    }
    host.__hide = setTimeout(function () { p.classList.remove('on'); }, 4500);
    return { ok: true, moved: true };
  } catch (e) {
    return { ok: true, moved: false };
  }
})
