// The language of the sample pages (the start page and the error pages):
// the visitor's own choice once made with the page's switch, else the
// browser's first language, Japanese or else English. It runs in the head,
// before the body is drawn, so that only one language is ever shown; a page
// read without scripts shows both.
(function () {
  'use strict';
  var KEY = 'morvalen-lang';

  function storedChoice() {
    try {
      var lang = window.localStorage.getItem(KEY);
      return lang === 'ja' || lang === 'en' ? lang : null;
    } catch (e) {
      return null;  // storage refused (private mode, a file: page)
    }
  }

  function browserLanguage() {
    var first = (navigator.languages && navigator.languages[0]) || navigator.language || 'ja';
    return first.toLowerCase().indexOf('ja') === 0 ? 'ja' : 'en';
  }

  function apply(lang) {
    var root = document.documentElement;
    root.setAttribute('data-lang', lang);
    root.lang = lang;
    var title = document.querySelector('title');
    if (title) {
      if (!title.hasAttribute('data-ja')) title.setAttribute('data-ja', title.textContent);
      var text = title.getAttribute('data-' + lang);
      if (text) document.title = text;
    }
    var buttons = document.querySelectorAll('button[data-lang]');
    for (var i = 0; i < buttons.length; i++)
      buttons[i].setAttribute('aria-pressed', String(buttons[i].getAttribute('data-lang') === lang));
  }

  apply(storedChoice() || browserLanguage());
  document.addEventListener('DOMContentLoaded', function () {
    // The switch exists now.
    apply(document.documentElement.getAttribute('data-lang'));
    document.addEventListener('click', function (event) {
      var button = event.target.closest && event.target.closest('button[data-lang]');
      if (!button) return;
      var lang = button.getAttribute('data-lang');
      try {
        window.localStorage.setItem(KEY, lang);
      } catch (e) {
        // the choice holds for this page only
      }
      apply(lang);
    });
  });
})();
