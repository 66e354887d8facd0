#!/usr/bin/python3
"""The chat page in a real browser (headless Chromium through Selenium).

Two browser members, one with a Japanese and one with an English browser at
phone width, join a channel through the page, see each other in the member
list, chat in Japanese, send a private message, rename, download the log
ZIP; a third member on the TCP protocol sees their messages and they see
its. Everything is done by keyboard.

    chat_page_test.py --daemon build/morvalend   starts its own server
    chat_page_test.py --url http://127.0.0.1:PORT/ [--chat-port N]

With --url and no --chat-port the TCP member is left out. --shots DIR keeps
screenshots of the page at desktop and phone width. Prints one line per
step and "N passed, N failed"; exits 1 on any failure.
"""
import argparse
import io
import os
import shutil
import socket
import sys
import tempfile
import time
import urllib.request
import zipfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait, Select

from daemon import launch, sjis, start_daemon

LEAD = b"\x81\x40"  # the two lead bytes of a TCP value: an ideographic space
WAIT = 10


# ---- A TCP member ---------------------------------------------------------

class TcpMember:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buf = b""

    def send(self, *pairs):
        block = b"".join(k.encode() + b":" + LEAD + v + b"\n" for k, v in pairs) + b"\n"
        self.sock.sendall(block)

    def block(self, timeout=WAIT):
        """The next whole block as a dict of bytes, or None on time-out."""
        deadline = time.time() + timeout
        while b"\n\n" not in self.buf:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not data:
                return None
            self.buf += data
        raw, self.buf = self.buf.split(b"\n\n", 1)
        fields = {}
        for line in raw.split(b"\n"):
            key, _, value = line.partition(b":")
            fields[key.decode("ascii", "replace")] = value
        return fields

    def wait_for(self, pred, timeout=WAIT):
        deadline = time.time() + timeout
        while time.time() < deadline:
            b = self.block(deadline - time.time())
            if b is None:
                return None
            if pred(b):
                return b
        return None


# ---- Browsers -------------------------------------------------------------

def browser(lang, width, height, phone=False):
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    opts.add_argument("--headless=new")
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses root
    opts.add_argument("--disable-dev-shm-usage")
    opts.add_argument("--lang=" + lang)
    if phone:
        # A headless window cannot be narrower than 500 pixels; a phone's
        # viewport is emulated instead.
        opts.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2}})
    else:
        opts.add_argument("--window-size=%d,%d" % (width, height))
    opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver_path), options=opts)


def wait(driver, cond, what):
    try:
        return WebDriverWait(driver, WAIT).until(lambda d: cond(d))
    except Exception:
        raise AssertionError("timed out waiting for " + what)


def visible(driver, element_id):
    return wait(driver, lambda d: d.find_element(By.ID, element_id).is_displayed() and
                d.find_element(By.ID, element_id), element_id + " to show")


def log_text(driver):
    return driver.find_element(By.ID, "log").text


def member_names(driver):
    return [b.text for b in driver.find_elements(By.CSS_SELECTOR, "#members .member")]


def join(driver, base, channel, name, password=None):
    driver.get(base + "chat.htm")
    button = wait(driver, lambda d: next(
        (b for b in d.find_elements(By.CSS_SELECTOR, "#channels .channel")
         if b.find_element(By.CLASS_NAME, "channel-name").text == channel), None),
        "channel " + channel + " in the list")
    button.send_keys(Keys.ENTER)
    user = visible(driver, "user")
    wait(driver, lambda d: d.switch_to.active_element == user, "focus on the name field")
    user.send_keys(name)
    if password is not None:
        visible(driver, "pass").send_keys(password)
    user.send_keys(Keys.ENTER)
    visible(driver, "room")


def say(driver, text):
    box = driver.find_element(By.ID, "text")
    box.send_keys(text)
    box.send_keys(Keys.ENTER)


# ---- The steps ------------------------------------------------------------

def run(args):
    folder = tempfile.mkdtemp(prefix="morvalen-page-")
    state = {}  # the running server, replaced by the restart step
    if args.daemon:
        state["proc"], web, chat = start_daemon(args.daemon, folder, WAIT)
        base = "http://127.0.0.1:%d/" % web
    else:
        base = args.url.rstrip("/") + "/"
        chat = args.chat_port
    results = []
    a = b = None

    def step(name, fn):
        try:
            fn()
            results.append((name, None))
            print("ok   " + name, flush=True)
            return True
        except Exception as e:  # a step's failure ends the run
            results.append((name, e))
            print("FAIL %s: %s" % (name, e), flush=True)
            return False

    try:
        a = browser("ja", 1200, 800)
        b = browser("en-US", 390, 844, phone=True)
        tcp = TcpMember(chat) if chat else None

        def list_shows_channels():
            a.get(base + "chat.htm")
            wait(a, lambda d: "lobby" in d.find_element(By.ID, "channels").text, "the channel list")
            items = a.find_element(By.ID, "channels").text
            assert "secret" in items, items
            lock = a.find_elements(By.CSS_SELECTOR, "#channels .lock")
            assert len(lock) == 1 and lock[0].get_attribute("aria-label") == "パスワードあり"

        def english_browser_gets_english():
            b.get(base + "chat.htm")
            wait(b, lambda d: "Pick a channel" in d.find_element(By.ID, "pick-title").text,
                 "English heading")
            assert b.execute_script("return document.documentElement.lang") == "en"

        def both_join():
            join(a, base, "lobby", "太郎")
            join(b, base, "lobby", "Bob")
            wait(a, lambda d: set(member_names(d)) == {"太郎 (自分)", "Bob"}, "both in A's member list")
            wait(b, lambda d: set(member_names(d)) == {"太郎", "Bob (you)"}, "both in B's member list")

        def tcp_joins():
            tcp.send(("CMD", b"SRV"), ("DAT", b"lobby"))
            r = tcp.block()
            assert r and r.get("RES") == b"OK", r
            tcp.send(("CMD", b"LOGIN"), ("USER", b"Carol"))
            assert tcp.wait_for(lambda x: x.get("CMD") == b"LOGIN" and x.get("RES") == b"OK")
            wait(a, lambda d: "Carol" in member_names(d), "Carol in A's member list")

        def japanese_both_ways():
            say(a, "こんにちは、世界")
            wait(b, lambda d: "太郎 >> こんにちは、世界" in log_text(d), "A's message at B")
            if tcp:
                m = tcp.wait_for(lambda x: x.get("CMD") == b"MSG")
                assert m and m["DAT"] == sjis("こんにちは、世界") and m["USER"] == sjis("太郎"), m
                tcp.send(("CMD", b"MSG"), ("DAT", sjis("やあ、ブラウザ")))
                wait(a, lambda d: "Carol >> やあ、ブラウザ" in log_text(d), "the TCP message at A")
                wait(b, lambda d: "Carol >> やあ、ブラウザ" in log_text(d), "the TCP message at B")

        def shift_enter_two_lines():
            box = a.find_element(By.ID, "text")
            box.send_keys("一行目")
            box.send_keys(Keys.SHIFT, Keys.ENTER)
            box.send_keys("二行目")
            box.send_keys(Keys.ENTER)
            wait(b, lambda d: "太郎 >> 一行目" in log_text(d) and "太郎 >> 二行目" in log_text(d),
                 "both lines at B")

        def private_message():
            target = Select(b.find_element(By.ID, "target"))
            target.select_by_value("太郎")
            say(b, "内緒の話")
            wait(a, lambda d: "Bob → 太郎" in log_text(d) and "内緒の話" in log_text(d),
                 "the private message at A")
            assert "内緒の話" in log_text(b)
            if tcp:
                leaked = tcp.wait_for(lambda x: x.get("CMD") == b"TEL", timeout=1)
                assert leaked is None, leaked
            target.select_by_value("")

        def rename():
            field = b.find_element(By.ID, "new-name")
            field.send_keys("Robert")
            field.send_keys(Keys.ENTER)
            wait(a, lambda d: "Robert" in member_names(d) and "Bob" not in member_names(d),
                 "the new name in A's member list")
            if tcp:
                assert tcp.wait_for(lambda x: x.get("MODE") == b"CHANGE" and x.get("NEW") == b"Robert")

        def changed_note():
            # ¥ comes back as a backslash: changed, though no '?' came.
            note = b.find_element(By.ID, "lossy-note")
            assert not note.is_displayed()
            say(b, "¥100")
            wait(b, lambda d: d.find_element(By.ID, "lossy-note").is_displayed(), "the note for ¥")

        def lossy_note():
            note = a.find_element(By.ID, "lossy-note")
            assert not note.is_displayed()
            say(a, "寿司🍣")
            wait(a, lambda d: d.find_element(By.ID, "lossy-note").is_displayed(), "the '?' note")

        def log_zip():
            link = a.find_element(By.ID, "log-link")
            assert link.is_displayed()
            href = link.get_attribute("href")
            assert "room=lobby" in href and "key=" in href, href
            data = urllib.request.urlopen(href, timeout=WAIT).read()
            if args.daemon:
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    assert z.namelist() == ["lobby.txt"], z.namelist()
                    text = z.read("lobby.txt")
                assert sjis("太郎 >> こんにちは、世界") in text, text[:200]
                assert sjis("Carol >> やあ、ブラウザ") in text

        def leave():
            b.find_element(By.ID, "logoff").send_keys(Keys.ENTER)
            wait(a, lambda d: "Robert" not in member_names(d), "Robert gone from A's list")
            visible(b, "pick")

        def reconnects_after_restart():
            proc = state["proc"]
            proc.terminate()
            proc.wait(timeout=WAIT)
            wait(a, lambda d: "接続が切れました" in d.find_element(By.ID, "status").text,
                 "the page to say the connection was lost")
            state["proc"] = launch(args.daemon, folder, web, chat)[0]
            wait(a, lambda d: "再接続して「lobby」に戻りました" in d.find_element(By.ID, "status").text,
                 "the page to say it is back")
            wait(a, lambda d: member_names(d) == ["太郎 (自分)"], "the member list after the rejoin")
            say(a, "戻りました")
            wait(a, lambda d: "太郎 >> 戻りました" in log_text(d), "a message after the rejoin")

        def shots():
            # In the middle of the conversation: both members and the TCP one
            # in the list, messages both ways, a private one.
            os.makedirs(args.shots, exist_ok=True)
            say(b, "電話から参加しています")
            wait(a, lambda d: "Robert >> 電話から参加しています" in log_text(d), "the phone's message")
            wait(b, lambda d: "Robert >> 電話から参加しています" in log_text(d), "the phone's echo")
            a.save_screenshot(os.path.join(args.shots, "chat-desktop.png"))
            b.save_screenshot(os.path.join(args.shots, "chat-phone.png"))

        steps = [
            ("channel list with lock mark", list_shows_channels),
            ("English texts for an English browser", english_browser_gets_english),
            ("two browser members see each other", both_join),
        ]
        if tcp:
            steps.append(("a TCP member joins the same channel", tcp_joins))
        steps += [
            ("Japanese text between browser and TCP members", japanese_both_ways),
            ("Shift+Enter breaks the line, each line a message", shift_enter_two_lines),
            ("private message reaches its target only", private_message),
            ("rename shows in the member lists", rename),
            ("characters Shift_JIS lacks: the page says so", lossy_note),
            ("a character that comes back changed: the page says so too", changed_note),
            ("the log ZIP with the page's key", log_zip),
        ]
        if args.shots:
            steps.append(("screenshots", shots))
        steps.append(("leaving updates the other member's list", leave))
        if args.daemon:
            steps.append(("reconnects by itself after a server restart", reconnects_after_restart))
        for name, fn in steps:
            if not step(name, fn):
                break
    finally:
        for d in (a, b):
            if d:
                d.quit()
        if state.get("proc"):
            state["proc"].terminate()
            state["proc"].wait(timeout=WAIT)
        shutil.rmtree(folder, ignore_errors=True)
    failed = sum(1 for _, e in results if e)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


# ctest reads this exit status as "skipped".
SKIPPED = 77


def main():
    missing = [n for n in ("chromium", "chromedriver")
               if not shutil.which(n) and not os.path.exists("/usr/bin/" + n)]
    if missing:
        print("SKIPPED: %s not installed (scripts/install-deps.sh installs chromium and "
              "chromium-driver)" % " and ".join(missing))
        sys.exit(SKIPPED)
    p = argparse.ArgumentParser()
    p.add_argument("--daemon")
    p.add_argument("--url")
    p.add_argument("--chat-port", type=int)
    p.add_argument("--shots")
    args = p.parse_args()
    if not args.daemon and not args.url:
        p.error("give --daemon or --url")
    sys.exit(run(args))


if __name__ == "__main__":
    main()
