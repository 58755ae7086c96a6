// The element picker: an overlay that lets the person point at one element ("element") or
// drag over an area ("area"); "off" removes it. The result waits in window.__mivoSelector
// until the poll takes it. Descriptions carry no form values and no attributes.
(function (mode) {
  var previous = window.__mivoSelector;
  if (previous && typeof previous.cleanup === 'function') previous.cleanup();
  if (mode === 'off') return null;

  var controller = { result: null, cleanup: function () {} };
  window.__mivoSelector = controller;

  var overlay = document.createElement('div');
  overlay.style.cssText = 'position:fixed;left:0;top:0;right:0;bottom:0;z-index:2147483647;' +
    'cursor:crosshair;touch-action:none;background:transparent';
  var box = document.createElement('div');
  box.style.cssText = 'position:absolute;pointer-events:none;box-sizing:border-box;' +
    'border:2px solid #818cf8;background:rgba(129,140,248,.15);display:none';
  overlay.appendChild(box);
  (document.documentElement || document.body).appendChild(overlay);

  var start = null;
  function elementAt(x, y) {
    overlay.style.display = 'none';
    var el = document.elementFromPoint(x, y);
    overlay.style.display = '';
    return el;
  }
  function draw(x, y, w, h) {
    box.style.display = 'block';
    box.style.left = x + 'px';
    box.style.top = y + 'px';
    box.style.width = w + 'px';
    box.style.height = h + 'px';
  }
  function between(a, b) {
    return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
  }
  function selectorOf(el) {
    var steps = [];
    var node = el;
    while (node && node.nodeType === 1 && steps.length < 6) {
      if (node.id) {
        steps.unshift(node.localName + '#' + CSS.escape(node.id));
        break;
      }
      var step = node.localName;
      var parent = node.parentElement;
      if (parent) {
        var same = [];
        for (var i = 0; i < parent.children.length; i++) {
          if (parent.children[i].localName === node.localName) same.push(parent.children[i]);
        }
        if (same.length > 1) step += ':nth-of-type(' + (same.indexOf(node) + 1) + ')';
      }
      steps.unshift(step);
      node = parent;
    }
    return steps.join(' > ');
  }
  function describe(el) {
    var tag = el.localName;
    var formField = /^(input|textarea|select)$/i.test(tag);
    var text = formField ? '' : String(el.innerText || el.textContent || '').slice(0, 1200);
    var r = el.getBoundingClientRect();
    var s = getComputedStyle(el);
    return {
      selector: selectorOf(el), tag: tag, text: text,
      bounds: { x: r.x, y: r.y, width: r.width, height: r.height },
      styles: { color: s.color, background: s.backgroundColor, fontSize: s.fontSize, display: s.display,
        gap: s.gap, padding: s.padding, borderRadius: s.borderRadius }
    };
  }
  function onDown(e) {
    e.preventDefault();
    e.stopPropagation();
    start = { x: e.clientX, y: e.clientY };
    try { overlay.setPointerCapture(e.pointerId); } catch (err) {}
  }
  function onMove(e) {
    if (mode === 'area' && start) {
      var r = between(start, { x: e.clientX, y: e.clientY });
      draw(r.x, r.y, r.width, r.height);
      return;
    }
    var el = elementAt(e.clientX, e.clientY);
    if (!el) return;
    var b = el.getBoundingClientRect();
    draw(b.left, b.top, b.width, b.height);
  }
  function onUp(e) {
    e.preventDefault();
    e.stopPropagation();
    if (!start) return;
    var region = between(start, { x: e.clientX, y: e.clientY });
    var found = [];
    if (mode === 'area' && region.width >= 4 && region.height >= 4) {
      for (var row = 0; row < 4; row++) {
        for (var col = 0; col < 4; col++) {
          var el = elementAt(region.x + (col + 0.5) * region.width / 4, region.y + (row + 0.5) * region.height / 4);
          if (el && found.indexOf(el) === -1) found.push(el);
        }
      }
    } else {
      var one = elementAt(e.clientX, e.clientY);
      if (one) found.push(one);
    }
    controller.result = {
      mode: mode, url: location.href, title: document.title,
      viewport: { width: window.innerWidth, height: window.innerHeight },
      region: mode === 'area' ? region : null,
      elements: found.slice(0, 16).map(describe)
    };
    controller.cleanup();
  }
  function onKey(e) {
    if (e.key !== 'Escape') return;
    controller.result = { cancelled: true };
    controller.cleanup();
  }
  overlay.addEventListener('pointerdown', onDown);
  overlay.addEventListener('pointermove', onMove);
  overlay.addEventListener('pointerup', onUp);
  document.addEventListener('keydown', onKey, true);
  controller.cleanup = function () {
    if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
    document.removeEventListener('keydown', onKey, true);
  };
  return null;
})
