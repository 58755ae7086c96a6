// Draws the page's markup into a JPEG of at most 960 x 640 (never enlarged) through an SVG
// foreign object; the outcome lands in window.__mivoCap for the poll.
(function (o) {
  var state = { pending: true };
  window.__mivoCap = state;
  var finish = function (outcome) {
    for (var k in outcome) state[k] = outcome[k];
    state.pending = false;
  };
  try {
    o = o || {};
    var caption = typeof o.caption === 'string' ? o.caption : '';
    var vw = window.innerWidth, vh = window.innerHeight;
    var scale = Math.min(1, 960 / vw, 640 / vh);
    var w = Math.max(1, Math.round(vw * scale)), h = Math.max(1, Math.round(vh * scale));
    // The markup in its XML form: a foreign object must be well-formed.
    var markup = document.documentElement ? new XMLSerializer().serializeToString(document.documentElement) : '';
    var svg = '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + '" height="' + h + '">' +
      '<foreignObject x="0" y="0" width="' + w + '" height="' + h + '">' +
      '<div xmlns="http://www.w3.org/1999/xhtml" style="width:' + vw + 'px;height:' + vh +
      'px;overflow:hidden;transform:scale(' + scale + ');transform-origin:0 0">' + markup + '</div>' +
      '</foreignObject></svg>';
    var img = new Image();
    img.onload = function () {
      try {
        var canvas = document.createElement('canvas');
        canvas.width = w;
        canvas.height = h;
        var ctx = canvas.getContext('2d');
        ctx.fillStyle = '#fff';
        ctx.fillRect(0, 0, w, h);
        ctx.drawImage(img, 0, 0);
        finish({ ok: true, image_data_url: canvas.toDataURL('image/jpeg', 0.72), width: w, height: h, caption: caption });
      } catch (e) {
        finish({ ok: false, error: String(e) });
      }
    };
    img.onerror = function () { finish({ ok: false, error: 'Could not render the page into an image.' }); };
    img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
  } catch (e) {
    finish({ ok: false, error: String(e) });
  }
})
