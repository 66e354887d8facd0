#!/usr/bin/python3
"""Search over a channel's chat logs from the chat page, in headless Chromium.

A word said days ago (in an older run's log) and today is found from the
page's menu, newest first, with the match marked; the day around the old
result opens; a private message with the word is not among the results; a
door connection that has not logged in gets no answer to a search.

    search_page_test.py --daemon build/morvalend

Prints one line per step and "N passed, N failed"; exits 1 on any failure,
77 (skipped) without Chromium.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from chat_page_test import TcpMember, browser, join, say, visible, wait
from daemon import sjis, skip_without_chromium, start_daemon

SKIPPED = 77

OLD_LOG = (b"(21:59) ann >> " + sjis("お湯を沸かします") + b"\r\n"
           b"(22:00) ann >> the old Kettle is on\r\n"
           b"(22:05) bob >> " + sjis("お茶にしましょう") + b"\r\n")


def results(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#search-results .result")


def run(args):
    folder = tempfile.mkdtemp(prefix="morvalen-search-")
    os.makedirs(os.path.join(folder, "chat_log"))
    old = os.path.join(folder, "chat_log", "lobby_26_1230_2159.txt")
    with open(old, "wb") as f:
        f.write(OLD_LOG)
    written = time.mktime((2026, 12, 30, 22, 6, 0, 0, 0, -1))
    os.utime(old, (written, written))
    proc, web, chat = start_daemon(args.daemon, folder)
    base = "http://127.0.0.1:%d/" % web
    passed = failed = 0
    a = b = None
    tcp = None

    def step(name, fn):
        nonlocal passed, failed
        try:
            fn()
            passed += 1
            print("ok   " + name, flush=True)
            return True
        except Exception as e:
            failed += 1
            print("FAIL %s: %s" % (name, str(e).split("\nStacktrace:")[0]), flush=True)
            return False

    try:
        a = browser("ja", 1200, 800)
        b = browser("en-US", 390, 844, phone=True)

        def members_chat():
            nonlocal tcp
            join(a, base, "lobby", "taro")
            join(b, base, "lobby", "bob")
            tcp = TcpMember(chat)
            tcp.join(b"lobby", b"eve")
            # Private, so in no log: never a result.
            tcp.send(("CMD", b"TEL"), ("TARGET", b"taro"), ("DAT", b"secret kettle"))
            wait(a, lambda d: "secret kettle" in d.find_element(By.ID, "log").text, "the private message")
            say(a, "today the KETTLE again" + Keys.ENTER)
            wait(a, lambda d: "KETTLE again" in d.find_element(By.ID, "log").text, "the message")

        def search_finds_old_and_new_marked():
            box = visible(a, "search-words")
            box.send_keys("kettle", Keys.ENTER)
            visible(a, "search-panel")
            wait(a, lambda d: len(results(d)) == 2, "two results")
            first, second = results(a)
            assert "today the KETTLE again" in first.text, first.text
            assert [m.text for m in first.find_elements(By.TAG_NAME, "mark")] == ["KETTLE"]
            assert "2026-12-30 22:00" in second.text, second.text
            assert [m.text for m in second.find_elements(By.TAG_NAME, "mark")] == ["Kettle"]
            panel = a.find_element(By.ID, "search-panel").text
            assert "secret" not in panel, panel
            assert "2" in a.find_element(By.ID, "search-status").text

        def the_day_around_opens():
            results(a)[1].find_element(By.CLASS_NAME, "open-day").click()
            visible(a, "search-day")
            lines = a.find_elements(By.CSS_SELECTOR, "#search-day .result")
            texts = [l.text for l in lines]
            assert len(texts) == 3, texts
            assert "お湯を沸かします" in texts[0] and "お茶にしましょう" in texts[2], texts
            hit = a.find_element(By.CSS_SELECTOR, "#search-day .hit")
            assert "old Kettle" in hit.text, hit.text
            a.find_element(By.ID, "search-back").click()
            wait(a, lambda d: d.find_element(By.ID, "search-results").is_displayed(), "the results again")

        def japanese_on_the_phone():
            visible(b, "menu-button").click()
            box = visible(b, "search-words")
            box.send_keys("お茶")
            b.find_element(By.ID, "search-button").click()
            wait(b, lambda d: len(results(d)) == 1, "one result")
            assert [m.text for m in results(b)[0].find_elements(By.TAG_NAME, "mark")] == ["お茶"]
            assert b.find_element(By.ID, "search-panel").is_displayed()

        def a_non_member_is_not_answered():
            got = a.execute_async_script("""
                const done = arguments[arguments.length - 1];
                const ws = new WebSocket('ws://' + location.host + '/chat');
                const seen = [];
                ws.onmessage = (ev) => {
                  seen.push(ev.data.split('\\n')[0]);
                  if (ev.data.startsWith('CMD:LIST')) { ws.close(); done(seen); }
                };
                ws.onopen = () => {
                  ws.send('CMD:SRV\\nDAT:lobby\\n\\n');
                  ws.send('CMD:SEARCH\\nWORDS:kettle\\n\\n');
                  setTimeout(() => ws.send('CMD:LIST\\n\\n'), 1000);
                };
            """)
            assert got == ["CMD:SRV", "CMD:LIST"], got

        for name, fn in [("two members and a private message", members_chat),
                         ("search finds the old and the new line, marked", search_finds_old_and_new_marked),
                         ("the day around an old result opens", the_day_around_opens),
                         ("a Japanese word on the phone", japanese_on_the_phone),
                         ("a connection that has not logged in gets no answer", a_non_member_is_not_answered)]:
            if not step(name, fn):
                break
    finally:
        for d in (a, b):
            if d:
                d.quit()
        if tcp:
            tcp.close()
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(folder, ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


def main():
    skip_without_chromium()
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    sys.exit(run(p.parse_args()))


if __name__ == "__main__":
    main()
