#!/usr/bin/python3
"""The chat page in a real browser (headless Chromium through Selenium).

Two browser members, one with a Japanese browser at desktop width and one
with an English browser on an emulated phone, join a channel through the
page, see each other in the member list, chat in Japanese, send private
messages (whose target follows a rename, even to the empty name, and is
never lost to "everyone" when it leaves), rename, download the log ZIP (of a
Japanese-named channel too); a third member on the TCP protocol sees their
messages and they see its; text of any script (emoji, Hangul, ZWJ
sequences, flags) arrives whole between browsers and as references to TCP
members and the chat log. Links, mentions, the unread count of a hidden
page, the new-messages bar, dark mode, the composer above a phone's
keyboard, the channel's message above the room, what stays on screen across
a leave and a server restart (and what was sent meanwhile, which waits and
then goes), and axe-core's accessibility rules on every view are checked on
the way.

    chat_page_test.py --daemon build/morvalend   starts its own server
    chat_page_test.py --url http://127.0.0.1:PORT/ [--chat-port N]

With --url and no --chat-port the TCP member is left out (and the steps
that need it). --shots DIR keeps the README's screenshots. Prints one line
per step and "N passed, N failed"; exits 1 on any failure.
"""
import argparse
import base64
import io
import os
import shutil
import socket
import sys
import tempfile
import time
import urllib.parse
import urllib.request
import zipfile

from selenium.webdriver.common.by import By
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait, Select

import chromium
from daemon import HERE, launch, sjis, skip_without_chromium, start_daemon

LEAD = b"\x81\x40"  # the two lead bytes of a TCP value: an ideographic space
WAIT = 10
AXE = os.path.join(HERE, "node_modules", "axe-core", "axe.min.js")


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

    def join(self, channel, name):
        self.send(("CMD", b"SRV"), ("DAT", channel))
        r = self.block()
        assert r and r.get("RES") == b"OK", r
        self.send(("CMD", b"LOGIN"), ("USER", name))
        assert self.wait_for(lambda x: x.get("CMD") == b"LOGIN" and x.get("RES") == b"OK")

    def say(self, text):
        self.send(("CMD", b"MSG"), ("DAT", sjis(text)))

    def close(self):
        self.sock.close()


def _in_sjis(c):
    """Whether the server keeps c as Shift_JIS bytes (else as a reference)."""
    try:
        b = c.encode("cp932")
    except UnicodeEncodeError:
        return False
    return not 0xF0 <= b[0] <= 0xF9


# ---- Browsers -------------------------------------------------------------

def browser(lang, width, height, phone=False):
    opts = chromium.options("--lang=" + lang)
    if phone:
        # A headless window cannot be narrower than 500 pixels; a phone's
        # viewport (with touch) is emulated instead.
        opts.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 2, "touch": True}})
    else:
        opts.add_argument("--window-size=%d,%d" % (width, height))
    opts.add_experimental_option("prefs", {"intl.accept_languages": lang})
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return chromium.start(opts)


def wait(driver, cond, what):
    def attempt(d):
        try:
            return cond(d)
        except StaleElementReferenceException:  # the page redrew it meanwhile
            return False
    try:
        return WebDriverWait(driver, WAIT).until(attempt)
    except Exception:
        raise AssertionError("timed out waiting for " + what)


def visible(driver, element_id):
    return wait(driver, lambda d: d.find_element(By.ID, element_id).is_displayed() and
                d.find_element(By.ID, element_id), element_id + " to show")


def log_text(driver):
    return driver.find_element(By.ID, "log").text


def member_names(driver):
    return [b.get_attribute("textContent") for b in
            driver.find_elements(By.CSS_SELECTOR, "#members .member")]


def is_phone(driver):
    return driver.execute_script("return matchMedia('(pointer: coarse)').matches")


def join(driver, base, channel, name, password=None):
    driver.get(base + "chat.htm")
    pick_and_login(driver, channel, name, password)


def pick_and_login(driver, channel, name, password=None):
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
    """Types and sends: Enter on a desktop, the send button on a phone."""
    box = driver.find_element(By.ID, "text")
    box.send_keys(text)
    if is_phone(driver):
        driver.find_element(By.ID, "send").click()
    else:
        box.send_keys(Keys.ENTER)


def send_script(driver, text):
    """Puts text in the composer and sends it: chromedriver types only the BMP."""
    driver.execute_script(
        "const t = document.getElementById('text'); t.value = arguments[0];"
        "t.dispatchEvent(new Event('input'));"
        "document.getElementById('send-form').requestSubmit()", text)


def open_menu(driver):
    """The phone's menu (members, rename, log, leave); a column on a desktop."""
    button = driver.find_element(By.ID, "menu-button")
    if button.is_displayed() and button.get_attribute("aria-expanded") != "true":
        button.click()
    visible(driver, "members")


def close_menu(driver):
    button = driver.find_element(By.ID, "menu-button")
    if button.is_displayed() and button.get_attribute("aria-expanded") == "true":
        driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        wait(driver, lambda d: not d.find_element(By.ID, "menu").is_displayed(), "the menu to close")


def lines(driver, css):
    return driver.find_elements(By.CSS_SELECTOR, "#log " + css)


def axe(driver, what):
    """axe-core's rules on the page as it stands: serious or critical
    violations fail; every violation is printed."""
    with open(AXE, encoding="utf-8") as f:
        driver.execute_script(f.read())
    driver.set_script_timeout(30)
    result = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']}).then("
        "r => done(r.violations.map(v => [v.id, v.impact, v.nodes.length])),"
        "e => done([['axe-error', 'critical', String(e)]]));")
    bad = [v for v in result if v[1] in ("serious", "critical")]
    print("     axe %s: %d violations (%d serious or critical) %s" %
          (what, len(result), len(bad), result if result else ""), flush=True)
    assert not bad, bad
    return len(result)


def emulate_hidden(driver, hidden):
    """Page visibility as when the tab is in the background."""
    driver.execute_script(
        "const h = arguments[0];"
        "Object.defineProperty(document, 'visibilityState', {configurable: true, get: () => h ? 'hidden' : 'visible'});"
        "Object.defineProperty(document, 'hidden', {configurable: true, get: () => h});"
        "document.dispatchEvent(new Event('visibilitychange'));", hidden)


def luminance(css_colour):
    parts = css_colour[css_colour.index("(") + 1:css_colour.index(")")].split(",")
    r, g, b = (int(float(x)) for x in parts[:3])
    return (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255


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
    axe_counts = []
    a = b = None

    def step(name, fn):
        try:
            fn()
            results.append((name, None))
            print("ok   " + name, flush=True)
            return True
        except Exception as e:  # a step's failure ends the run
            results.append((name, e))
            print("FAIL %s: %s" % (name, str(e).split("\nStacktrace:")[0]), flush=True)
            if args.shots:
                for n, d in (("a", a), ("b", b)):
                    if d:
                        shot(d, "failed-%s.png" % n)
            return False

    def shot(driver, name):
        if args.shots:
            os.makedirs(args.shots, exist_ok=True)
            driver.save_screenshot(os.path.join(args.shots, name))

    try:
        a = browser("ja", 1200, 800)
        b = browser("en-US", 390, 844, phone=True)
        tcp = TcpMember(chat) if chat else None

        def list_shows_channels():
            a.get(base + "chat.htm")
            wait(a, lambda d: "lobby" in d.find_element(By.ID, "channels").text, "the channel list")
            items = a.find_element(By.ID, "channels").text
            assert "secret" in items and "会議室" in items, items
            lock = a.find_elements(By.CSS_SELECTOR, "#channels .lock")
            assert len(lock) == 1 and lock[0].get_attribute("aria-label") == "パスワードあり"
            assert lock[0].tag_name == "svg", lock[0].tag_name  # drawn, not an emoji
            axe_counts.append(axe(a, "channel list"))
            # The browser's own request for the icon finds one.
            ico = urllib.request.urlopen(base + "favicon.ico", timeout=WAIT)
            assert ico.headers["Content-Type"] == "image/vnd.microsoft.icon", ico.headers

        def english_browser_gets_english():
            b.get(base)
            wait(b, lambda d: "Chat in your browser" in d.find_element(By.CSS_SELECTOR, "a[href='chat.htm']").text,
                 "the start page's link to the chat page")
            at_320(lambda: None)
            axe_counts.append(axe(b, "start page"))
            b.get(base + "chat.htm")
            wait(b, lambda d: "Pick a channel" in d.find_element(By.ID, "pick-title").text,
                 "English heading")
            assert b.execute_script("return document.documentElement.lang") == "en"
            at_320(lambda: None)

        def both_join():
            a.get(base + "chat.htm")
            button = wait(a, lambda d: next(
                (x for x in d.find_elements(By.CSS_SELECTOR, "#channels .channel")
                 if x.find_element(By.CLASS_NAME, "channel-name").text == "lobby"), None), "lobby")
            button.send_keys(Keys.ENTER)
            visible(a, "user")
            axe_counts.append(axe(a, "login form"))
            a.find_element(By.ID, "user").send_keys("太郎", Keys.ENTER)
            visible(a, "room")
            join(b, base, "lobby", "Bob")
            wait(a, lambda d: set(member_names(d)) == {"太郎 (自分)", "Bob"}, "both in A's member list")
            wait(b, lambda d: set(member_names(d)) == {"太郎", "Bob (you)"}, "both in B's member list")
            # The channel's message heads the room, not only the login form.
            for d in (a, b):
                welcome = d.find_element(By.ID, "room-message")
                assert welcome.is_displayed() and welcome.text == "ようこそ\n二行目", welcome.text
                assert welcome.rect["y"] < d.find_element(By.ID, "log").rect["y"]

        def tcp_joins():
            tcp.join(b"lobby", b"Carol")
            wait(a, lambda d: "Carol" in member_names(d), "Carol in A's member list")

        def japanese_both_ways():
            say(a, "こんにちは、世界")
            wait(b, lambda d: "太郎 >> こんにちは、世界" in log_text(d), "A's message at B")
            if tcp:
                m = tcp.wait_for(lambda x: x.get("CMD") == b"MSG")
                assert m and m["DAT"] == sjis("こんにちは、世界") and m["USER"] == sjis("太郎"), m
                tcp.say("やあ、ブラウザ")
                wait(a, lambda d: "Carol >> やあ、ブラウザ" in log_text(d), "the TCP message at A")
                wait(b, lambda d: "Carol >> やあ、ブラウザ" in log_text(d), "the TCP message at B")
            day = lines(a, ".day")
            assert len(day) == 1 and "2" in day[0].text, [x.text for x in day]  # today's date

        def shift_enter_two_lines():
            assert a.find_element(By.ID, "send-hint").is_displayed()
            box = a.find_element(By.ID, "text")
            box.send_keys("一行目")
            box.send_keys(Keys.SHIFT, Keys.ENTER)
            box.send_keys("二行目")
            box.send_keys(Keys.ENTER)
            wait(b, lambda d: "太郎 >> 一行目" in log_text(d) and "太郎 >> 二行目" in log_text(d),
                 "both lines at B")

        def phone_enter_is_a_new_line():
            assert not b.find_element(By.ID, "send-hint").is_displayed()  # no Shift+Enter hint
            box = b.find_element(By.ID, "text")
            box.send_keys("first", Keys.ENTER, "second")
            time.sleep(0.3)
            assert box.get_attribute("value") == "first\nsecond", repr(box.get_attribute("value"))
            assert "Bob >> first" not in log_text(a)
            b.find_element(By.ID, "send").click()
            wait(a, lambda d: "Bob >> first" in log_text(d) and "Bob >> second" in log_text(d),
                 "both lines at A")
            assert box.get_attribute("value") == ""

        def links_and_markup_as_text():
            text = ("see https://example.com/a?b=1&c=2, <script>alert(1)</script> "
                    "<b>bold</b> javascript:alert(2) <a href=\"http://x.test/\">x</a>")
            if tcp:
                tcp.say(text)
            else:
                say(b, text)
            wait(a, lambda d: "<script>alert(1)</script>" in log_text(d), "the message as text")
            line = lines(a, ".line")[-1]
            links = line.find_elements(By.TAG_NAME, "a")
            hrefs = [x.get_attribute("href") for x in links]
            assert hrefs == ["https://example.com/a?b=1&c=2", "http://x.test/"], hrefs
            assert all(x.get_attribute("rel") == "noopener noreferrer" for x in links)
            assert not line.find_elements(By.CSS_SELECTOR, "script, b, a[href^='javascript']")

        def mention_highlighted():
            say(b, "太郎さん、資料を見ましたか？")
            wait(a, lambda d: "太郎さん、資料" in log_text(d), "B's mention at A")
            line = lines(a, ".line")[-1]
            assert "mention" in line.get_attribute("class"), line.get_attribute("class")
            assert [m.text for m in line.find_elements(By.TAG_NAME, "mark")] == ["太郎"]
            axe_counts.append(axe(a, "room"))
            if tcp:
                tcp.say("hi bob, and Bobby is someone else")
                tcp.say("Bobby only")
                wait(b, lambda d: "Carol >> Bobby only" in log_text(d), "Carol's lines at B")
                one, two = lines(b, ".line")[-2:]
                assert "mention" in one.get_attribute("class")
                assert [m.text for m in one.find_elements(By.TAG_NAME, "mark")] == ["bob"]
                assert "mention" not in two.get_attribute("class")

        def private_message_marked_before_sending():
            form = b.find_element(By.ID, "send-form")
            assert "private" not in form.get_attribute("class")
            Select(b.find_element(By.ID, "target")).select_by_value("太郎")
            banner = visible(b, "pm-banner")
            assert "Private to 太郎" in banner.text, banner.text
            assert "private" in form.get_attribute("class")
            assert b.find_element(By.ID, "send").text == "Send privately"
            say(b, "内緒の話")
            wait(a, lambda d: "Bob → 太郎" in log_text(d) and "内緒の話" in log_text(d),
                 "the private message at A")
            assert "内緒の話" in log_text(b)
            if tcp:
                leaked = tcp.wait_for(lambda x: sjis("内緒の話") in x.get("DAT", b""), timeout=1)
                assert leaked is None, leaked

        def private_target_follows_a_rename():
            field = a.find_element(By.ID, "new-name")
            field.send_keys("花子", Keys.ENTER)
            wait(b, lambda d: Select(d.find_element(By.ID, "target")).first_selected_option.text == "花子",
                 "B's target to follow the rename")
            assert "Private to 花子" in b.find_element(By.ID, "pm-banner").text
            say(b, "まだ内緒")
            wait(a, lambda d: "Bob → 花子" in log_text(d) and "まだ内緒" in log_text(d),
                 "the private message at the renamed member")
            if tcp:
                got = tcp.wait_for(lambda x: sjis("まだ内緒") in x.get("DAT", b""), timeout=1)
                assert got is None, got

        def private_target_leaves():
            dave = TcpMember(chat)
            dave.join(b"lobby", b"Dave")
            wait(b, lambda d: "Dave" in member_names(d), "Dave at B")
            open_menu(b)
            next(x for x in b.find_elements(By.CSS_SELECTOR, "#members .member")
                 if x.text == "Dave").click()
            wait(b, lambda d: "Private to Dave" in d.find_element(By.ID, "pm-banner").text,
                 "Dave as B's target")
            assert not b.find_element(By.ID, "menu").is_displayed()  # picking closes the menu
            dave.close()
            banner = wait(b, lambda d: "Dave left" in d.find_element(By.ID, "pm-banner").text and
                          d.find_element(By.ID, "pm-banner"), "the composer to say the target left")
            assert "gone" in b.find_element(By.ID, "send-form").get_attribute("class")
            assert b.find_element(By.ID, "send").get_attribute("disabled") == "true"
            chosen = Select(b.find_element(By.ID, "target")).first_selected_option
            assert chosen.text == "Dave (left)", chosen.text  # not "Everyone"
            b.find_element(By.ID, "text").send_keys("nur für Dave")
            b.execute_script("document.getElementById('send-form').requestSubmit()")
            time.sleep(0.5)
            if tcp:
                got = tcp.wait_for(lambda x: b"Dave" in x.get("DAT", b""), timeout=1)
                assert got is None, got
            assert "nur für Dave" not in log_text(a)
            assert b.find_element(By.ID, "text").get_attribute("value") == "nur für Dave"
            Select(b.find_element(By.ID, "target")).select_by_value("")
            assert not b.find_element(By.ID, "pm-banner").is_displayed()
            assert b.find_element(By.ID, "send").get_attribute("disabled") is None
            b.find_element(By.ID, "text").send_keys(Keys.CONTROL, "a", Keys.DELETE)

        def private_target_renamed_to_the_empty_name():
            # The empty name is free once everyone is logged in; taking it
            # must not turn the composer to everyone.
            eve = TcpMember(chat)
            eve.join(b"lobby", b"Eve")
            wait(b, lambda d: "Eve" in member_names(d), "Eve at B")
            Select(b.find_element(By.ID, "target")).select_by_value("Eve")
            eve.send(("CMD", b"USR"), ("NEW", b""))
            wait(b, lambda d: "(no name)" in member_names(d), "the empty name in B's list")
            target = Select(b.find_element(By.ID, "target"))
            assert target.first_selected_option.text == "(no name)", target.first_selected_option.text
            assert "Private to (no name)" in b.find_element(By.ID, "pm-banner").text
            assert "private" in b.find_element(By.ID, "send-form").get_attribute("class")
            say(b, "only for the nameless")
            got = eve.wait_for(lambda x: x.get("CMD") == b"TEL")
            assert got and got["TARGET"] == b"" and got["DAT"] == b"only for the nameless", got
            leaked = tcp.wait_for(lambda x: b"nameless" in x.get("DAT", b""), timeout=1)
            assert leaked is None, leaked
            assert "only for the nameless" not in log_text(a)
            # Everyone and the nameless member stay two choices.
            target.select_by_index(0)
            assert not b.find_element(By.ID, "pm-banner").is_displayed()
            target.select_by_visible_text("(no name)")
            assert "Private to (no name)" in b.find_element(By.ID, "pm-banner").text
            eve.close()
            wait(b, lambda d: "(no name) left" in d.find_element(By.ID, "pm-banner").text,
                 "the composer to say the nameless target left")
            target.select_by_index(0)
            assert not b.find_element(By.ID, "pm-banner").is_displayed()

        def rename():
            open_menu(b)
            field = b.find_element(By.ID, "new-name")
            field.send_keys("Robert", Keys.ENTER)
            wait(a, lambda d: "Robert" in member_names(d) and "Bob" not in member_names(d),
                 "the new name in A's member list")
            close_menu(b)
            if tcp:
                assert tcp.wait_for(lambda x: x.get("MODE") == b"CHANGE" and x.get("NEW") == b"Robert")

        def changed_note():
            # ¥ comes back as a backslash: changed, though no '?' came.
            note = b.find_element(By.ID, "lossy-note")
            assert not note.is_displayed()
            say(b, "¥100")
            wait(b, lambda d: d.find_element(By.ID, "lossy-note").is_displayed(), "the note for ¥")
            # It says something of the latest text only.
            say(b, "100 yen")
            wait(b, lambda d: not d.find_element(By.ID, "lossy-note").is_displayed(),
                 "the note to go once a text comes back unchanged")

        def only_look_alikes_shown_before_sending():
            preview = a.find_element(By.ID, "preview")
            box = a.find_element(By.ID, "text")
            for typed, arrives in [("寿司🍣", None), ("€5 ①", None), ("髙 ｱ", None),
                                   ("〜¥", "～\\")]:
                box.clear()
                box.send_keys(typed)
                if arrives is None:
                    assert not preview.is_displayed(), typed
                else:
                    wait(a, lambda d: d.find_element(By.ID, "preview-text").text == arrives,
                         "the preview of " + typed)
                    assert preview.is_displayed()
            box.clear()
            note = a.find_element(By.ID, "lossy-note")
            assert not note.is_displayed()
            send_script(a, "寿司🍣")
            wait(b, lambda d: "花子 >> 寿司🍣" in log_text(d), "the emoji whole at B")
            assert not note.is_displayed()
            assert not preview.is_displayed()

        def any_script_intact():
            # The page lists a channel kept as a reference under its character.
            assert "café" in a.execute_script(
                "return document.getElementById('channels').textContent"), "café in the list"
            texts = ["ok 👍", "café", "한국어", "👩‍👩‍👧", "🇯🇵", "日本😀語🍣"]
            for text in texts:
                send_script(b, text)
                wait(a, lambda d: "Robert >> " + text in log_text(d), "%r whole at A" % text)
                if tcp:
                    wire = "".join(c if _in_sjis(c) else "&#%d;" % ord(c) for c in text)
                    # Earlier lines of Robert's may wait before it.
                    m = tcp.wait_for(lambda x: x.get("CMD") == b"MSG" and x.get("USER") == b"Robert"
                                     and x.get("DAT") == sjis(wire))
                    assert m, "%r as %r at the TCP member" % (text, wire)
                    assert all(x < 0x80 for x in m["DAT"].replace(sjis("日本"), b"")
                               .replace(sjis("語"), b"")), m["DAT"]
            if not args.daemon:
                return
            logs = [n for n in os.listdir(os.path.join(folder, "chat_log")) if n.startswith("lobby_")]
            log = open(os.path.join(folder, "chat_log", logs[-1]), "rb").read()
            assert b"Robert >> ok &#128077;\r\n" in log, log[-400:]
            assert b"Robert >> &#128105;&#8205;&#128105;&#8205;&#128103;\r\n" in log
            href = a.find_element(By.ID, "log-link").get_attribute("href")
            assert href.endswith("&charset=utf-8"), href
            with zipfile.ZipFile(io.BytesIO(urllib.request.urlopen(href, timeout=WAIT).read())) as z:
                info = z.infolist()[0]
                assert info.flag_bits & 0x800 and info.filename == "lobby.txt", info
                text = z.read(info).decode("utf-8")
            for t in texts:
                assert "Robert >> " + t + "\r\n" in text, (t, text[-400:])

        def preview_agrees_with_the_server():
            # Every character of the Basic Multilingual Plane: what the page
            # says will arrive is what the server sends back.
            chars = [chr(c) for c in range(0x20, 0x10000) if not 0xD800 <= c < 0xE000 and c != 0x7F]
            for at in range(0, len(chars), 6000):
                chunk = "".join(chars[at:at + 6000])
                a.execute_script(
                    "const t = document.getElementById('text'); t.value = arguments[0];"
                    "t.dispatchEvent(new Event('input'));", chunk)
                shown = a.execute_script(
                    "const p = document.getElementById('preview');"
                    "return p.hidden ? arguments[0] : document.getElementById('preview-text').textContent;",
                    chunk)
                count = len(lines(a, ".line.mine"))
                a.execute_script("document.getElementById('send-form').requestSubmit()")
                wait(a, lambda d: len(lines(d, ".line.mine")) > count, "the echo of a chunk")
                echo = a.execute_script(
                    "const l = document.querySelectorAll('#log .line.mine');"
                    "return l[l.length - 1].querySelector('.text').textContent")
                if echo != shown:
                    i = next(i for i in range(min(len(echo), len(shown))) if echo[i] != shown[i]) \
                        if len(echo) == len(shown) else 0
                    raise AssertionError("U+%04X: page says %r, server sends %r (lengths %d, %d)"
                                         % (ord(chunk[i]), shown[i:i + 3], echo[i:i + 3], len(shown), len(echo)))

        def log_zip():
            link = a.find_element(By.ID, "log-link")
            assert link.is_displayed()
            href = link.get_attribute("href")
            assert "room=lobby" in href and "key=" in href and "charset=utf-8" in href, href
            data = urllib.request.urlopen(href, timeout=WAIT).read()
            # Without charset the desktop clients' form, as ever.
            desktop = urllib.request.urlopen(href.replace("&charset=utf-8", ""), timeout=WAIT).read()
            if args.daemon:
                with zipfile.ZipFile(io.BytesIO(data)) as z:
                    assert z.namelist() == ["lobby.txt"], z.namelist()
                    text = z.read("lobby.txt")
                assert "太郎 >> こんにちは、世界\r\n".encode() in text, text[:200]
                assert "Carol >> やあ、ブラウザ".encode() in text
                with zipfile.ZipFile(io.BytesIO(desktop)) as z:
                    assert not z.infolist()[0].flag_bits & 0x800
                    assert sjis("太郎 >> こんにちは、世界\r\n") in z.read("lobby.txt")

        def unread_count_while_hidden():
            title = a.title
            emulate_hidden(a, True)
            say(b, "one")
            say(b, "two")
            wait(a, lambda d: d.title == "(2) " + title, "the unread count in A's title")
            icon = a.find_element(By.ID, "icon").get_attribute("href")
            assert icon.startswith("data:image/png;base64,"), icon[:40]
            state["tab"] = (a.title, icon)
            if tcp:
                # Private messages and mentions notify (where allowed); others do not.
                a.execute_script(
                    "window.notes = [];"
                    "window.Notification = class { constructor(t, o) { notes.push(t + ': ' + o.body); }"
                    " static get permission() { return 'granted'; } };")
                tcp.send(("CMD", b"TEL"), ("DAT", sjis("こっそり")), ("TARGET", sjis("花子")))
                tcp.say("花子さん、聞こえますか")
                tcp.say("ただの発言")
                wait(a, lambda d: "ただの発言" in log_text(d), "Carol's lines at A")
                notes = a.execute_script("return notes")
                assert notes == ["Carol さんから個人宛: こっそり",
                                 "Carol さんがあなたの名前を書きました: 花子さん、聞こえますか"], notes
                wait(a, lambda d: d.title == "(5) " + title, "the count of five")
            emulate_hidden(a, False)
            wait(a, lambda d: d.title == title, "the title back once the page shows")
            assert a.find_element(By.ID, "icon").get_attribute("href").endswith("/favicon.svg")

        def new_messages_bar():
            log = b.find_element(By.ID, "log")
            for i in range(12):
                say(a, "埋める %d" % i)
            wait(b, lambda d: "埋める 11" in log_text(d), "the lines at B")
            b.execute_script("arguments[0].scrollTop = 0", log)
            bar = b.find_element(By.ID, "new-bar")
            assert not bar.is_displayed()
            say(a, "新しい話題")
            wait(b, lambda d: d.find_element(By.ID, "new-bar").is_displayed(), "the new-messages bar")
            assert b.execute_script("return arguments[0].scrollTop", log) == 0
            bar.click()
            wait(b, lambda d: not d.find_element(By.ID, "new-bar").is_displayed(), "the bar to go")
            assert b.execute_script(
                "const l = arguments[0]; return l.scrollTop + l.clientHeight >= l.scrollHeight - 8", log)

        def phone_composer_above_the_keyboard():
            height = b.execute_script("return innerHeight")
            assert height == 844, height
            box = b.find_element(By.ID, "send-form")
            r = box.rect
            assert 843 <= r["y"] + r["height"] <= 844.5 and r["y"] > 844 / 2, r  # docked at the foot
            doc = b.execute_script("return document.documentElement.scrollHeight")
            assert doc <= 844, doc  # the log scrolls, not the page
            # An on-screen keyboard of 336 px takes the foot of the visual viewport.
            b.execute_script(
                "Object.defineProperty(visualViewport, 'height', {configurable: true, get: () => 508});"
                "visualViewport.dispatchEvent(new Event('resize'));")
            wait(b, lambda d: d.find_element(By.ID, "send-form").rect["y"] +
                 d.find_element(By.ID, "send-form").rect["height"] <= 508.5, "the composer above the keyboard")
            t = b.find_element(By.ID, "text").rect
            assert t["y"] >= 0 and t["y"] + t["height"] <= 508.5, t
            menu = b.find_element(By.ID, "menu-button").rect
            assert menu["y"] >= 0, menu
            b.execute_script("delete visualViewport.height; visualViewport.dispatchEvent(new Event('resize'));")
            wait(b, lambda d: d.find_element(By.ID, "send-form").rect["y"] > 508, "the keyboard gone")

        def nothing_scrolls_sideways_at_320():
            def room_and_menu():
                say(b, "a long address https://example.com/" + "x" * 80 + " and 長い日本語の文" * 4)
                wait(a, lambda d: "長い日本語の文" in log_text(d), "the long line")
                no_sideways("room")
                open_menu(b)
                no_sideways("menu")
                close_menu(b)
            at_320(room_and_menu)

        def no_sideways(view):
            wide = b.execute_script(
                "return [document.documentElement.scrollWidth, innerWidth,"
                " ...[...document.querySelectorAll('#log, #menu, #send-form, #pick, #login')]"
                ".filter(e => e.offsetParent).map(e => e.scrollWidth - e.clientWidth)]")
            assert wide[0] <= wide[1] and all(x <= 0 for x in wide[2:]), (view, wide)

        def at_320(check):
            b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": 320, "height": 640, "deviceScaleFactor": 2, "mobile": True})
            try:
                no_sideways("page")
                check()
            finally:
                b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})

        def dark_mode():
            def background(d):
                return d.execute_script("return getComputedStyle(document.getElementById('log')).backgroundColor")
            assert luminance(background(a)) > 0.8, background(a)
            for d in (a, b):
                d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
            assert luminance(background(a)) < 0.2, background(a)
            text = a.execute_script("return getComputedStyle(document.body).color")
            assert luminance(text) > 0.7, text
            axe_counts.append(axe(a, "room, dark"))

        def shots():
            # The phone with a mention and the private composer, the desktop,
            # dark mode, and the tab of a hidden page as its title and icon
            # stand (drawn from the page's own values).
            for who, text in [
                    (a, "おはようございます。今日の会議は15時からです"),
                    (b, "Good morning! I'll join from my phone"),
                    (tcp, "資料はこちら: http://intranet.example/minutes"),
                    (a, "Robert さん、英語版もありますか？"),
                    (b, "Yes, I'll upload it after lunch"),
                    (tcp, "花子さん、会議室は予約済みです"),
                    (a, "ありがとうございます！")]:
                if who is tcp:
                    tcp.say(text)
                else:
                    say(who, text)
                wait(b, lambda d: text in log_text(d), "the line at B")
                wait(a, lambda d: text in log_text(d), "the line at A")
            if b.find_element(By.ID, "new-bar").is_displayed():
                b.find_element(By.ID, "new-bar").click()
            Select(b.find_element(By.ID, "target")).select_by_value("花子")
            b.find_element(By.ID, "text").send_keys("会議は15時からです")
            shot(b, "chat-phone-dark.png")
            for d in (a, b):
                d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
            shot(b, "chat-phone.png")
            shot(a, "chat-desktop.png")
            b.find_element(By.ID, "text").clear()
            Select(b.find_element(By.ID, "target")).select_by_value("")
            title, icon = state["tab"]
            c = browser("ja", 700, 300)
            try:
                c.get("data:text/html;charset=utf-8," + urllib.parse.quote(
                      "<body style='margin:0;font:26px sans-serif'>"
                      "<div id=strip style='background:#dee1e6;padding:14px 14px 0;width:520px'>"
                      "<div style='display:flex;align-items:center;gap:14px;padding:14px 22px;"
                      "background:#fff;border-radius:14px 14px 0 0'><img id=i width=32 height=32 alt=''>"
                      "<span id=t style='white-space:nowrap;overflow:hidden;text-overflow:ellipsis'>"
                      "</span></div></div>"))
                c.execute_script("document.getElementById('i').src = arguments[0];"
                                 "document.getElementById('t').textContent = arguments[1];", icon, title)
                time.sleep(0.2)
                c.find_element(By.ID, "strip").screenshot(os.path.join(args.shots, "chat-unread-tab.png"))
            finally:
                c.quit()

        def axe_on_the_phone():
            axe_counts.append(axe(b, "room on a phone"))
            open_menu(b)
            axe_counts.append(axe(b, "menu on a phone"))
            close_menu(b)
            open_menu(b)
            b.find_element(By.TAG_NAME, "h1").click()  # a tap beside the menu closes it
            wait(b, lambda d: not d.find_element(By.ID, "menu").is_displayed(), "the menu to close")

        def leave_and_come_back():
            open_menu(b)
            b.find_element(By.ID, "logoff").send_keys(Keys.ENTER)
            wait(a, lambda d: "Robert" not in member_names(d), "Robert gone from A's list")
            visible(b, "pick")
            pick_and_login(b, "lobby", "Robert")
            wait(b, lambda d: "You came back" in log_text(d), "the mark of the return")
            text = log_text(b)
            assert "太郎 >> こんにちは、世界" in text, text[:300]  # the conversation stayed
            assert text.index("You left") < text.index("You came back")
            assert text.count("新しい話題") == 1, text  # history not shown twice

        def japanese_channel_zip():
            open_menu(b)
            b.find_element(By.ID, "logoff").click()
            pick_and_login(b, "会議室", "Bob")
            assert "太郎 >> こんにちは、世界" not in log_text(b)  # another channel, a fresh log
            say(b, "議事録です")
            wait(b, lambda d: "Bob >> 議事録です" in log_text(d), "the echo")
            open_menu(b)
            link = b.find_element(By.ID, "log-link")
            assert link.is_displayed()
            href = link.get_attribute("href")
            assert "room=%89%EF%8Bc%8E%BA&" in href, href
            data = urllib.request.urlopen(href, timeout=WAIT).read()
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                info = z.infolist()
                assert len(info) == 1, info
                assert info[0].flag_bits & 0x800 and info[0].filename == "会議室.txt", info
                text = z.read(info[0])
            assert "Bob >> 議事録です".encode() in text, text
            close_menu(b)

        def history_kept_across_a_restart():
            proc = state["proc"]
            proc.terminate()
            proc.wait(timeout=WAIT)
            wait(a, lambda d: "接続が切れました" in d.find_element(By.ID, "status").text,
                 "the page to say the connection was lost")
            # What is sent meanwhile says it waits, and goes once back.
            say(a, "留守中の一言")
            held = visible(a, "held-note")
            assert "まだ送信していません" in held.text, held.text
            assert a.find_element(By.ID, "text").get_attribute("value") == "留守中の一言"
            state["proc"] = launch(args.daemon, folder, web, chat)[0]
            wait(a, lambda d: "再接続して「lobby」に戻りました" in d.find_element(By.ID, "status").text,
                 "the page to say it is back")
            wait(a, lambda d: member_names(d) == ["花子 (自分)"], "the member list after the rejoin")
            wait(a, lambda d: "花子 >> 留守中の一言" in log_text(d), "the held text sent once back")
            assert a.find_element(By.ID, "text").get_attribute("value") == ""
            assert not a.find_element(By.ID, "held-note").is_displayed()
            assert log_text(a).count("留守中の一言") == 1
            text = log_text(a)
            assert "太郎 >> こんにちは、世界" in text and "新しい話題" in text, text[:300]
            lost = lines(a, ".mark.lost")
            back = lines(a, ".mark.back")
            assert len(lost) == 1 and "接続が切れました" in lost[0].text, [x.text for x in lost]
            assert len(back) == 1 and "再接続しました" in back[0].text
            say(a, "戻りました")
            wait(a, lambda d: "花子 >> 戻りました" in log_text(d), "a message after the rejoin")
            assert log_text(a).index("接続が切れました") < log_text(a).index("花子 >> 戻りました")

        def no_console_errors():
            for d in (a, b):
                errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE" and
                          "/chat" not in e["message"]]  # the socket refused during the restart
                assert not errors, errors

        steps = [
            ("channel list with a drawn lock mark; axe", list_shows_channels),
            ("English texts for an English browser", english_browser_gets_english),
            ("two browser members see each other", both_join),
        ]
        if tcp:
            steps.append(("a TCP member joins the same channel", tcp_joins))
        steps += [
            ("Japanese text between browser and TCP members, under today's date", japanese_both_ways),
            ("desktop: Shift+Enter breaks the line, each line a message", shift_enter_two_lines),
            ("phone: Enter is a new line, the button sends", phone_enter_is_a_new_line),
            ("URLs as links, markup as text", links_and_markup_as_text),
            ("one's own name highlighted", mention_highlighted),
            ("a private message is marked before it goes", private_message_marked_before_sending),
            ("the private target follows a rename", private_target_follows_a_rename),
        ]
        if tcp:
            steps.append(("the private target leaves: nothing sent until another is picked",
                          private_target_leaves))
            steps.append(("a private target renamed to the empty name stays private",
                          private_target_renamed_to_the_empty_name))
        steps += [
            ("rename from the phone's menu", rename),
            ("a character that comes back changed: the page says so too", changed_note),
            ("only look-alikes are shown before sending; emoji arrive whole",
             only_look_alikes_shown_before_sending),
            ("any script between browsers, as references to the TCP member and in the logs",
             any_script_intact),
            ("the preview agrees with the server for every BMP character", preview_agrees_with_the_server),
            ("the log ZIP with the page's key", log_zip),
            ("unread count in the title and icon while hidden", unread_count_while_hidden),
            ("a new-messages bar when scrolled up", new_messages_bar),
            ("phone: the composer above the on-screen keyboard", phone_composer_above_the_keyboard),
            ("nothing scrolls sideways at 320 px", nothing_scrolls_sideways_at_320),
            ("dark mode from the browser's preference; axe", dark_mode),
        ]
        if args.shots and tcp:
            steps.append(("screenshots", shots))
        steps += [
            ("axe on the phone's room and menu", axe_on_the_phone),
            ("leaving and coming back keeps the conversation", leave_and_come_back),
            ("the ZIP of a Japanese-named channel from the page's link", japanese_channel_zip),
        ]
        if args.daemon:
            steps.append(("the conversation stays across a server restart", history_kept_across_a_restart))
        steps.append(("no errors in the browsers' consoles", no_console_errors))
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
    if axe_counts:
        print("axe: %d views, %d violations in all, none serious or critical"
              % (len(axe_counts), sum(axe_counts)) if not failed else "")
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


# ctest reads this exit status as "skipped".
SKIPPED = 77


def main():
    skip_without_chromium()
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
