#!/usr/bin/python3
"""The headers a browser needs, in a real browser (headless Chromium through
Selenium): a page of another origin that frames the chat page gets nothing
in the frame (frame-ancestors 'self'), while the index page, whose answer
is left as it was, still shows there; and the chat page itself, under its
script policy, lists the channels, logs in, sends and shows a message with
no policy violation in the console.

    frame_headers_test.py --daemon build/morvalend

Exits 0 when all holds, 1 otherwise, 77 when Chromium is missing.
"""
import argparse
import http.server
import os
import shutil
import sys
import tempfile
import threading
import time

from daemon import skip_without_chromium, start_daemon

SKIPPED = 77
WAIT = 10


def frame_href(driver, index):
    """Where the frame's document ended up (Chromium's error page when refused)."""
    driver.switch_to.default_content()
    driver.switch_to.frame(index)
    href = driver.execute_script("return location.href")
    driver.switch_to.default_content()
    return href


def main():
    skip_without_chromium()
    import chromium  # selenium: only once the browser is known to be there
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait

    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    args = p.parse_args()
    folder = tempfile.mkdtemp(prefix="frame-headers-")
    proc, web, chat = start_daemon(args.daemon, folder)
    base = "http://127.0.0.1:%d/" % web
    failures = []
    driver = None
    pages = None
    try:
        body = ('<!doctype html><title>framer</title>'
                '<iframe src="%schat.htm"></iframe><iframe src="%sindex.htm"></iframe>'
                % (base, base)).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        pages = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=pages.serve_forever, daemon=True).start()

        opts = chromium.options("--window-size=1000,800")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        driver = chromium.start(opts)
        wait = WebDriverWait(driver, WAIT)

        # Framed by another origin.
        driver.get("http://127.0.0.1:%d/framer.html" % pages.server_address[1])
        time.sleep(1.5)  # both frames have loaded or been refused by then
        chat_href, index_href = frame_href(driver, 0), frame_href(driver, 1)
        if chat_href.startswith(base):
            failures.append("another site framed the chat page: %s" % chat_href)
        else:
            print("ok: the chat page refuses another site's frame (%s)" % chat_href)
        if index_href != base + "index.htm":
            failures.append("the index page, left as it was, did not show framed: %s" % index_href)
        else:
            print("ok: the index page's answer is as before (framed)")
        driver.get_log("browser")  # the refusal's own message is not the page's

        # The chat page on its own, under its script policy.
        driver.get(base + "chat.htm")
        wait.until(lambda d: any(b.find_element(By.CLASS_NAME, "channel-name").text == "lobby"
                                 for b in d.find_elements(By.CSS_SELECTOR, "#channels .channel")))
        lobby = next(b for b in driver.find_elements(By.CSS_SELECTOR, "#channels .channel")
                     if b.find_element(By.CLASS_NAME, "channel-name").text == "lobby")
        lobby.send_keys(Keys.ENTER)
        user = wait.until(lambda d: d.find_element(By.ID, "user").is_displayed()
                          and d.find_element(By.ID, "user"))
        user.send_keys("framed", Keys.ENTER)
        wait.until(lambda d: d.find_element(By.ID, "room").is_displayed())
        box = driver.find_element(By.ID, "text")
        box.send_keys("under the policy", Keys.ENTER)
        try:
            wait.until(lambda d: "under the policy" in d.find_element(By.ID, "log").text)
            print("ok: the chat page lists, logs in and chats under its policy")
        except Exception:
            failures.append("the chat page did not show its own message")
        violations = [e["message"] for e in driver.get_log("browser")
                      if "Content Security Policy" in e["message"]
                      or "Refused to" in e["message"]]
        if violations:
            failures.append("policy violations: %r" % violations)
        else:
            print("ok: no policy violation in the console")
    except Exception as e:  # a step that could not run is a failure too
        failures.append("%s: %s" % (type(e).__name__, e))
    finally:
        if driver:
            driver.quit()
        if pages:
            pages.shutdown()
        proc.terminate()
        proc.wait()
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
