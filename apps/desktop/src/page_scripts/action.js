// One action on a numbered element: click, type, press or scroll. Answers {ok} or
// {ok: false, error}; never throws.
(function (a) {
  try {
    a = a || {};
    var el = null;
    if (a.ref) el = document.querySelector('[data-mivo-ref="' + CSS.escape(String(a.ref)) + '"]');
    var missing = { ok: false, error: 'No element with ref ' + a.ref + '. Read the page again for current refs.' };
    var center = function (node) { node.scrollIntoView({ block: 'center', inline: 'nearest', behavior: 'instant' }); };

    if (a.action === 'click') {
      if (!el) return missing;
      center(el);
      if (typeof el.focus === 'function') el.focus();
      el.click();
      return { ok: true };
    }
    if (a.action === 'type') {
      if (!el) return missing;
      center(el);
      if (typeof el.focus === 'function') el.focus();
      var type = String(el.getAttribute('type') || el.type || '').toLowerCase();
      var autocomplete = String(el.getAttribute('autocomplete') || '').toLowerCase();
      if (type === 'password' || autocomplete.indexOf('cc-') === 0) {
        return { ok: false, error: 'Refusing to type into a password or card field.' };
      }
      var text = a.text == null ? '' : String(a.text);
      if (el.isContentEditable) {
        el.textContent = text;
      } else {
        // The prototype's setter, so frameworks that watch the element's own property see
        // the change as typing.
        var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype
          : el.tagName === 'SELECT' ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
        Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
      }
      el.dispatchEvent(new Event('input', { bubbles: true }));
      el.dispatchEvent(new Event('change', { bubbles: true }));
      return { ok: true };
    }
    if (a.action === 'press') {
      var target = el || document.activeElement || document.body;
      var names = ['keydown', 'keypress', 'keyup'];
      for (var i = 0; i < names.length; i++) {
        target.dispatchEvent(new KeyboardEvent(names[i], { key: a.key, code: a.key, bubbles: true, cancelable: true }));
      }
      if (a.key === 'Enter' && target.form && !target.isContentEditable) {
        if (typeof target.form.requestSubmit === 'function') target.form.requestSubmit();
        else target.form.submit();
      }
      return { ok: true };
    }
    if (a.action === 'scroll') {
      var step = Math.round(window.innerHeight * 0.8);
      window.scrollBy({ top: a.direction === 'up' ? -step : step, left: 0, behavior: 'instant' });
      return { ok: true };
    }
    return { ok: false, error: 'Unknown action ' + a.action };
  } catch (e) {
    return { ok: false, error: e && e.message ? e.message : String(e) };
  }
})
