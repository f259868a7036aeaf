// Applies the theme kept in this browser before the first paint, when the
// server does not keep the preferences (it then writes the theme into the
// page itself). A classic script, so that it runs before anything is drawn.
(function () {
  var root = document.documentElement;
  if (root.getAttribute('data-prefs') === 'server') return;
  try {
    var t = window.localStorage.getItem('kestrelmark.theme');
    if (t === 'light' || t === 'dark') root.setAttribute('data-theme', t);
  } catch {
    // Storage refused: the page follows the operating system.
  }
})();
