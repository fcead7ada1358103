// Runs before the first paint: the stored theme decides the document's
// class, so a dark page never flashes light.
;(function () {
  try {
    if (window.localStorage.getItem('tovarin_theme') === 'dark') {
      document.documentElement.classList.add('dark')
    }
  } catch (e) {
    // Storage refused (private mode): the light theme stays.
  }
})()
