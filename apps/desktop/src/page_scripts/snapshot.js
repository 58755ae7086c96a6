// The page's interactive elements, numbered in document order, and its visible text.
// Fields whose typing is refused (passwords, card numbers, one-time codes) are listed
// without their value, and their value never stands in for a missing name.
(function () {
  var MAX_ELEMENTS = 150;
  var CANDIDATES = 'a[href], button, input, select, textarea, summary, ' +
    '[role="button"], [role="link"], [role="tab"], [role="menuitem"], [role="checkbox"], ' +
    '[role="switch"], [role="combobox"], [contenteditable=""], [contenteditable="true"], [onclick]';
  var SECRET_TOKENS = ['one-time-code', 'current-password', 'new-password'];

  function visible(el) {
    var box = el.getBoundingClientRect();
    if (box.width < 2 || box.height < 2) return false;
    var style = getComputedStyle(el);
    return style.visibility !== 'hidden' && style.display !== 'none' && style.opacity !== '0';
  }
  function secret(el) {
    var tag = el.tagName;
    if (tag !== 'INPUT' && tag !== 'TEXTAREA') return false;
    if (String(el.getAttribute('type') || '').toLowerCase() === 'password') return true;
    var tokens = String(el.getAttribute('autocomplete') || '').toLowerCase().split(/\s+/);
    for (var i = 0; i < tokens.length; i++) {
      if (tokens[i].indexOf('cc-') === 0 || SECRET_TOKENS.indexOf(tokens[i]) !== -1) return true;
    }
    return false;
  }
  function clean(text, max) {
    return String(text).trim().replace(/\s+/g, ' ').slice(0, max);
  }
  function roleOf(el) {
    var role = el.getAttribute('role');
    if (role) return role;
    if (el.tagName === 'A') return 'link';
    if (el.tagName === 'INPUT') return el.getAttribute('type') || 'text';
    return el.tagName.toLowerCase();
  }
  function nameOf(el, hideValue) {
    var sources = [el.getAttribute('aria-label'), el.innerText, hideValue ? '' : el.value,
      el.getAttribute('placeholder'), el.getAttribute('title'), el.getAttribute('alt')];
    for (var i = 0; i < sources.length; i++) {
      var s = sources[i];
      if (typeof s === 'string' && s.trim() !== '') return clean(s, 80);
    }
    return '';
  }

  var old = document.querySelectorAll('[data-mivo-ref]');
  for (var i = 0; i < old.length; i++) old[i].removeAttribute('data-mivo-ref');

  var elements = [];
  var all = document.querySelectorAll(CANDIDATES);
  for (var j = 0; j < all.length && elements.length < MAX_ELEMENTS; j++) {
    var el = all[j];
    if (el.disabled === true || !visible(el)) continue;
    var ref = 'e' + (elements.length + 1);
    el.setAttribute('data-mivo-ref', ref);
    var hideValue = secret(el);
    var entry = { ref: ref, role: roleOf(el), name: nameOf(el, hideValue) };
    if (el.tagName === 'A') entry.href = el.href;
    if ((el.tagName === 'INPUT' || el.tagName === 'TEXTAREA') && !hideValue) {
      entry.value = String(el.value || '').slice(0, 80);
    }
    elements.push(entry);
  }
  var text = document.body ? String(document.body.innerText || '') : '';
  text = text.replace(/\n{3,}/g, '\n\n').slice(0, 8000);
  return { url: location.href, title: document.title, text: text, elements: elements };
})()
