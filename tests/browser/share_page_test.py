#!/usr/bin/python3
"""Sharing files from the chat page in real browsers (headless Chromium).

A Chromium member pastes a PNG (sent as it is) and drops a PDF; another
Chromium member sees the picture as a thumbnail and the PDF as a chip with
its name and size, and downloads both byte for byte; a TCP member receives
the address lines; the chat log holds them. A reduced picture arrives with
its long side at 2,048 pixels. A file that does not fit the quota removes
the oldest; one over the limit is refused with the page's message and
nothing is stored.

    share_page_test.py --daemon build/morvalend

Prints one line per step and "N passed, N failed"; exits 1 on any failure.
"""
import argparse
import base64
import os
import shutil
import struct
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

from selenium.webdriver.common.by import By

from chat_page_test import TcpMember, browser, join, visible, wait, SKIPPED, WAIT
from daemon import free_port, launch, skip_without_chromium, SOURCE


def png(width, height):
    """A real PNG of one grey colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\0" + b"\x80" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


PDF = b"%PDF-1.4\n1 0 obj<</Type/Catalog>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n"

# A file made in the page from base64 and handed over as a paste or a drop.
HAND_OVER = """
const [how, b64, name, type] = arguments;
const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const dt = new DataTransfer();
dt.items.add(new File([bytes], name, { type: type }));
if (how === 'paste') {
  document.getElementById('text').dispatchEvent(
    new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
} else {
  const log = document.getElementById('log');
  log.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
  log.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
}
"""

# The bytes of an address as the page's own fetch gets them, in base64.
FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then((r) => r.arrayBuffer()).then((buf) => {
  let s = '';
  for (const b of new Uint8Array(buf)) s += String.fromCharCode(b);
  done(btoa(s));
}).catch((e) => done('ERR ' + e));
"""


def start(binary, folder):
    web, chat = free_port(), free_port()
    share = os.path.join(SOURCE, "share")
    with open(os.path.join(folder, "setting.ini"), "wb") as f:
        f.write(
            b"[WebSrv]\nPort=%d\nRoot=%s/public_html/\nSystem=%s/system_html/\nLog=%s/http_log/\n"
            b"Share=%s/files/\nShareLimit=1\nShareQuota=1\n"
            b"[ChatSrv]\nPort=%d\nLog=%s/chat_log/\n[General]\nGetHostName=0\n[lobby]\n"
            % (web, share.encode(), share.encode(), folder.encode(), folder.encode(), chat,
               folder.encode()))
    return launch(binary, folder, web, chat, WAIT)


def run(args):
    folder = tempfile.mkdtemp(prefix="morvalen-share-")
    proc, web, chat = start(args.daemon, folder)
    base = "http://127.0.0.1:%d/" % web
    files = os.path.join(folder, "files")
    results = []
    a = b = None
    state = {}

    def step(name, fn):
        try:
            fn()
            results.append((name, None))
            print("ok   " + name, flush=True)
            return True
        except Exception as e:
            results.append((name, e))
            print("FAIL %s: %s" % (name, str(e).split("\nStacktrace:")[0]), flush=True)
            return False

    def hand_over(driver, how, data, name, type_):
        driver.execute_script(HAND_OVER, how, base64.b64encode(data).decode(), name, type_)

    def shares():
        return sorted(n for n in os.listdir(files) if not n.endswith(".inf")) if os.path.isdir(files) else []

    def sent(driver, count):
        """Waits until count shares are whole on the server and the bar is gone."""
        wait(driver, lambda d: len(shares()) >= count and
             not d.find_element(By.ID, "share-progress").is_displayed(), "the upload to end")

    def address_line(text):
        got = tcp.wait_for(lambda x: x.get("CMD") == b"MSG" and text.encode() in x.get("DAT", b""))
        assert got, "the TCP member got no address with " + text
        return got["DAT"].decode()

    def status(url):
        try:
            return urllib.request.urlopen(url, timeout=WAIT).status
        except urllib.error.HTTPError as e:
            return e.code

    try:
        a = browser("en-US", 1200, 800)
        b = browser("ja", 1200, 800)
        tcp = TcpMember(chat)

        def members_join():
            join(a, base, "lobby", "alice")
            join(b, base, "lobby", "bob")
            tcp.join(b"lobby", b"tcp")

        def paste_a_png_as_it_is():
            state["png"] = png(64, 48)
            hand_over(a, "paste", state["png"], "screenshot.png", "image/png")
            visible(a, "share-dialog")
            preview = a.find_element(By.CSS_SELECTOR, "#share-dialog img.share-preview")
            wait(a, lambda d: d.execute_script("return arguments[0].naturalWidth", preview) == 64,
                 "the preview to show the picture")
            a.find_element(By.ID, "share-original").click()
            sent(a, 1)
            state["png_url"] = address_line("/screenshot.png")

        def drop_a_pdf():
            hand_over(a, "drop", PDF, "report 2027.pdf", "application/pdf")
            visible(a, "share-dialog")
            a.find_element(By.ID, "share-send").click()
            sent(a, 2)
            state["pdf_url"] = address_line("/report%202027.pdf")

        def the_other_member_sees_a_thumbnail_and_a_chip():
            img = wait(b, lambda d: d.find_element(
                By.CSS_SELECTOR, "#log a.share-thumb[href='%s'] img" % state["png_url"]), "the thumbnail")
            assert img.get_attribute("loading") == "lazy"
            wait(b, lambda d: d.execute_script("return arguments[0].naturalWidth", img) == 64,
                 "the thumbnail to load")
            chip = b.find_element(By.CSS_SELECTOR, "#log a.share-chip[href='%s']" % state["pdf_url"])
            wait(b, lambda d: chip.find_element(By.CLASS_NAME, "share-size").text == "%d B" % len(PDF),
                 "the chip's size")
            assert chip.find_element(By.CLASS_NAME, "share-chip-name").text == "report 2027.pdf"
            # Addresses elsewhere stay plain links.
            tcp.say("see http://example.com/share/0123456789abcdef0123456789abcdef/x.png")
            link = wait(b, lambda d: d.find_element(By.CSS_SELECTOR, "#log a[href^='http://example.com/']"),
                        "the foreign link")
            assert "share-thumb" not in (link.get_attribute("class") or "")

        def both_download_byte_exact():
            for url, data in ((state["png_url"], state["png"]), (state["pdf_url"], PDF)):
                got = b.execute_async_script(FETCH, url)
                assert base64.b64decode(got) == data, url

        def the_chat_log_holds_them():
            log = b""
            for name in os.listdir(os.path.join(folder, "chat_log")):
                log += open(os.path.join(folder, "chat_log", name), "rb").read()
            for url in (state["png_url"], state["pdf_url"]):
                assert b"alice >> " + url.encode() in log, url

        def a_reduced_picture_is_at_most_2048():
            # 0.3 MiB: the quota (1 MiB) holds it with the others.
            big = png(3000, 100)
            hand_over(a, "paste", big, "wide.png", "image/png")
            visible(a, "share-dialog")
            a.find_element(By.ID, "share-reduced").click()
            sent(a, 3)
            url = address_line("/wide.png")
            data = urllib.request.urlopen(url, timeout=WAIT).read()
            width, height = struct.unpack(">II", data[16:24])
            assert (width, height) == (2048, 68), (width, height)

        def over_the_quota_the_oldest_go():
            blob = b"Q" * (1024 * 1024)  # the whole quota: every older file goes
            hand_over(a, "drop", blob, "big.bin", "application/octet-stream")
            visible(a, "share-dialog")
            a.find_element(By.ID, "share-send").click()
            url = address_line("/big.bin")
            assert status(url) == 200
            assert status(state["png_url"]) == 404, "the oldest is still there"

        def over_the_limit_is_refused_with_the_pages_message():
            before = sorted(os.listdir(files))
            hand_over(a, "drop", b"L" * (1024 * 1024 + 1), "huge.bin", "application/octet-stream")
            visible(a, "share-dialog")
            a.find_element(By.ID, "share-send").click()
            error = visible(a, "share-error")
            assert error.text == "The file is too big.", error.text
            assert sorted(os.listdir(files)) == before

        steps = [
            ("members join", members_join),
            ("a pasted PNG goes as it is", paste_a_png_as_it_is),
            ("a dropped PDF goes", drop_a_pdf),
            ("the other member sees a thumbnail and a chip", the_other_member_sees_a_thumbnail_and_a_chip),
            ("both download byte for byte", both_download_byte_exact),
            ("the chat log holds the addresses", the_chat_log_holds_them),
            ("a reduced picture's long side is 2048", a_reduced_picture_is_at_most_2048),
            ("over the quota the oldest go", over_the_quota_the_oldest_go),
            ("over the limit the page says so and nothing is stored",
             over_the_limit_is_refused_with_the_pages_message),
        ]
        for name, fn in steps:
            if not step(name, fn):
                break
    finally:
        for d in (a, b):
            if d:
                d.quit()
        proc.terminate()
        proc.wait(timeout=WAIT)
        shutil.rmtree(folder, ignore_errors=True)
    failed = sum(1 for _, e in results if e)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


def main():
    skip_without_chromium()
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    sys.exit(run(p.parse_args()))


if __name__ == "__main__":
    main()
