#!/usr/bin/python3
"""The sample start page and error pages in a real browser (headless
Chromium): an English browser reads them in English and a Japanese one in
Japanese, with the placeholders filled in either; the page's switch changes
the language and the choice stays for the next page, the chat page's too.

    sample_pages_lang_test.py --daemon build/morvalend

Exits 0 when all holds, 1 otherwise, 77 when Chromium is missing.
"""
import argparse
import os
import re
import shutil
import sys
import tempfile
import urllib.request

from daemon import skip_without_chromium, start_daemon

SKIPPED = 77
JAPANESE = re.compile("[\u3000-\u30ff\u3400-\u4dbf\u4e00-\u9fff\uff00-\uffef]")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    args = ap.parse_args()
    skip_without_chromium()
    import chromium  # selenium: only once the browser is known to be there
    from selenium.webdriver.common.by import By

    folder = tempfile.mkdtemp(prefix="sample-pages-lang-")
    proc, web, chat = start_daemon(args.daemon, folder)
    base = "http://127.0.0.1:%d" % web
    failures = []

    def check(what, ok, seen=""):
        if not ok:
            failures.append("%s: %r" % (what, seen))

    drivers = []
    try:
        # The page as stored: both languages, for a reader without scripts.
        raw = urllib.request.urlopen(base + "/index.htm").read().decode("cp932")
        check("both languages in the page", "Welcome to" in raw and "へようこそ" in raw, raw[:200])

        for accept, lang in (("en-US,en", "en"), ("en-GB,ja;q=0.8", "en"), ("ja,en-US;q=0.8", "ja")):
            opts = chromium.options("--lang=" + accept.split(",")[0])
            opts.add_experimental_option("prefs", {"intl.accept_languages": accept})
            driver = chromium.start(opts)
            drivers.append(driver)
            driver.get(base + "/index.htm")
            main_text = driver.find_element(By.TAG_NAME, "main").text
            check(accept + ": html lang", driver.execute_script("return document.documentElement.lang") == lang,
                  driver.execute_script("return document.documentElement.lang"))
            check(accept + ": Japanese shown" if lang == "en" else accept + ": no Japanese",
                  bool(JAPANESE.search(main_text)) == (lang == "ja"), main_text)
            check(accept + ": chat port filled", ("%d" % chat) in main_text and "###" not in main_text,
                  main_text)
            check(accept + ": key code shown", re.search(r"\b[0-9A-F]{5,20}\b", main_text), main_text)
            want_title = "Morvalen chat" if lang == "en" else "Morvalen チャット"
            check(accept + ": title", driver.title == want_title, driver.title)
            driver.get(base + "/no-such-page.htm")
            body = driver.find_element(By.TAG_NAME, "body").text
            navs = driver.find_elements(By.TAG_NAME, "nav")
            said = body.replace(navs[0].text, "") if navs else body
            want = "/no-such-page.htm was not found." if lang == "en" else "/no-such-page.htm は見つかりませんでした。"
            check(accept + ": 404 page", want in said and bool(JAPANESE.search(said)) == (lang == "ja"), said)

        # The switch of the English browser's page: Japanese now, and on the
        # next page too; back to English.
        driver = drivers[0]
        driver.get(base + "/index.htm")
        driver.find_element(By.CSS_SELECTOR, "button[data-lang=ja]").click()
        main_text = driver.find_element(By.TAG_NAME, "main").text
        check("switch to Japanese", "へようこそ" in main_text and "Welcome" not in main_text, main_text)
        check("switch pressed", driver.find_element(By.CSS_SELECTOR, "button[data-lang=ja]")
              .get_attribute("aria-pressed") == "true")
        driver.get(base + "/missing")
        said = driver.find_element(By.TAG_NAME, "p").text
        check("choice kept on the error page", said == "/missing は見つかりませんでした。", said)
        driver.get(base + "/chat.htm")
        check("choice kept on the chat page",
              driver.execute_script("return document.documentElement.lang") == "ja",
              driver.execute_script("return document.documentElement.lang"))
        driver.get(base + "/missing")
        driver.find_element(By.CSS_SELECTOR, "button[data-lang=en]").click()
        driver.get(base + "/index.htm")
        main_text = driver.find_element(By.TAG_NAME, "main").text
        check("switch back to English", "Welcome to Morvalen" in main_text and not JAPANESE.search(main_text),
              main_text)
    finally:
        for d in drivers:
            d.quit()
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)

    for f in failures:
        print("FAIL:", f)
    if failures:
        return 1
    print("ok: the start and error pages follow the browser's language and the switch")
    return 0


if __name__ == "__main__":
    sys.exit(main())
