#!/usr/bin/python3
"""A page of another origin, in a real browser (headless Chromium through
Selenium), tries to chat through the chat port: text/plain fetch POSTs need
no preflight, and their bodies are chat blocks. Two origins on loopback: the
server's ports, and a page server of the test's own on another port.

The channel must not get the page's message, the page's wrong passwords
must not lock the visitor's address out of a password channel, and the
server must say so in one line on stderr.

    foreign_page_test.py --daemon build/morvalend

Exits 0 when all holds, 1 otherwise, 77 when Chromium is missing.
"""
import argparse
import http.server
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

from daemon import skip_without_chromium, start_daemon

SKIPPED = 77
LEAD = b"\x81\x40"
WAIT = 10


def block(*pairs):
    return b"".join(k.encode() + b":" + LEAD + v + b"\n" for k, v in pairs) + b"\n"


def page(chat_port):
    # The bodies are Latin-1 safe: the lead bytes a chat value carries are
    # sent as "xx".
    steps = []
    for i in range(11):
        steps.append("CMD:xxSRV\\nDAT:xxsecret\\n\\nCMD:xxLOGIN\\nUSER:xxpage\\nPASS:xxguess%d\\n\\n" % i)
    steps.append("CMD:xxSRV\\nDAT:xxlobby\\n\\nCMD:xxLOGIN\\nUSER:xxintruder\\n\\n"
                 "CMD:xxMSG\\nDAT:xxfrom a foreign page\\n\\n")
    bodies = ",".join('"%s"' % s for s in steps)
    return ("""<!doctype html><title>start</title><script>
const bodies = [%s];
Promise.allSettled(bodies.map(b => fetch("http://127.0.0.1:%d/", {
    method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body: b})))
  .then(r => { document.title = "done " + r.map(x => x.status).join(","); });
</script>""" % (bodies, chat_port)).encode()


class Member:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def blocks(self, seconds):
        """Every block that arrives within seconds."""
        deadline = time.time() + seconds
        out = []
        while time.time() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.time()))
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            self.buf += data
            while b"\n\n" in self.buf:
                raw, self.buf = self.buf.split(b"\n\n", 1)
                out.append(raw)
        return out


def main():
    skip_without_chromium()
    import chromium  # selenium: only once the browser is known to be there

    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    args = p.parse_args()
    folder = tempfile.mkdtemp(prefix="foreign-page-")
    proc, web, chat = start_daemon(args.daemon, folder)
    failures = []
    driver = None
    pages = None
    try:
        member = Member(chat)
        member.send(block(("CMD", b"SRV"), ("DAT", b"lobby")) +
                    block(("CMD", b"LOGIN"), ("USER", b"member")))
        member.blocks(0.5)

        body = page(chat)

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

        driver = chromium.start(chromium.options())
        driver.get("http://127.0.0.1:%d/evil.html" % pages.server_address[1])
        deadline = time.time() + WAIT
        while not driver.title.startswith("done") and time.time() < deadline:
            time.sleep(0.1)
        print("page:", driver.title)
        if not driver.title.startswith("done"):
            failures.append("the page's posts never settled")

        got = member.blocks(1.5)
        if any(b"foreign page" in b or b"intruder" in b for b in got):
            failures.append("the channel got the foreign page's block: %r" % got)
        else:
            print("ok: the channel got nothing of the page")

        # The visitor's own address may still log into the password channel.
        own = Member(chat)
        own.send(block(("CMD", b"SRV"), ("DAT", b"secret")) +
                 block(("CMD", b"LOGIN"), ("USER", b"owner"), ("PASS", b"pw")))
        replies = own.blocks(1.5)
        if not any(b"CMD:LOGIN\nRES:OK" in b for b in replies):
            failures.append("the right password was refused after the page: %r" % replies)
        else:
            print("ok: the right password is taken")

        time.sleep(0.2)
        with open(os.path.join(folder, "stderr.txt"), "rb") as f:
            err = f.read().decode(errors="replace")
        lines = [l for l in err.splitlines() if "HTTP request" in l]
        if len(lines) != 1 or "127.0.0.1" not in lines[0]:
            failures.append("expected one log line of the refusals, got %r" % lines)
        else:
            print("ok:", lines[0])
    finally:
        if driver:
            driver.quit()
        if pages:
            pages.shutdown()
        proc.terminate()
        proc.wait(30)
        shutil.rmtree(folder, ignore_errors=True)
    for f in failures:
        print("FAILED:", f)
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
