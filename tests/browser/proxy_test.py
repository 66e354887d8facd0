#!/usr/bin/python3
"""HTTPS through the real nginx, with the server block of the README.

The README's block is taken as it stands (only the listen port, the
certificate paths and the upstream port are replaced) and run by Debian's
nginx as the current user, with its own prefix, pid and temporary folders
and a certificate made now. Through it:

  - the chat page in headless Chromium (certificate errors ignored) joins,
    chats with a TCP member, stays through the door's pings and downloads
    the room log;
  - two door members that reach nginx from different addresses are told
    apart by X-Forwarded-For: one guessing passwords is throttled, the other
    logs in; the chat log and the access log name each;
  - the same X-Forwarded-* headers sent straight to the server by a peer
    that is not a trusted proxy change nothing;
  - an Origin refusal writes one line on stderr, once a minute per address;
  - each line the README says is needed is needed: without it, what the
    README says breaks does break.

    proxy_test.py --daemon build/morvalend
Exits 77 (skipped) when nginx, openssl or Chromium are missing.
"""
import argparse
import base64
import glob
import io
import os
import re
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import traceback
import urllib.request
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(os.path.dirname(os.path.dirname(HERE)), "README.md")
sys.path.insert(0, HERE)

from daemon import SOURCE, free_port, sjis  # noqa: E402

WAIT = 10
SKIPPED = 77
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
GUESS_LIMIT = 3  # wrong passwords before an address is throttled

# ---- The README's text ----------------------------------------------------


def readme_section():
    text = open(README, encoding="utf-8").read()
    start = text.index("## Behind a reverse proxy (HTTPS)\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end > 0 else len(text)]


def fenced(section, lang):
    m = re.search(r"```%s\n(.*?)```" % lang, section, re.S)
    assert m, "no ```%s block in the README section" % lang
    return m.group(1)


def nginx_block(web_port, listen_port, cert, key, drop=()):
    """The README's server block for this run; lines holding any text of
    drop are left out (the README's 'what breaks without each line')."""
    block = fenced(readme_section(), "nginx")
    for old, new in (("listen 443 ssl;", "listen 127.0.0.1:%d ssl;" % listen_port),
                     ("/etc/ssl/certs/morvalen.pem", cert),
                     ("/etc/ssl/private/morvalen.key", key),
                     ("http://127.0.0.1:8080;", "http://127.0.0.1:%d;" % web_port)):
        assert old in block, "the README's block lost " + old
        block = block.replace(old, new)
    lines = block.split("\n")
    kept = [l for l in lines if not any(d in l for d in drop)]
    assert len(kept) < len(lines) or not drop, "nothing to drop for %r" % (drop,)
    return "\n".join(kept)


def readme_settings():
    """The [WebSrv] keys the README gives the server, as a dict."""
    keys = {}
    for line in fenced(readme_section(), "ini").splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            keys[k.strip()] = v.strip()
    return keys


# ---- Processes ------------------------------------------------------------


class Nginx:
    """Debian's nginx with the given server block, on its own folders."""

    def __init__(self, folder, server_block, port):
        self.folder = tempfile.mkdtemp(prefix="nginx-", dir=folder)
        self.port = port
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.mkdir(os.path.join(self.folder, sub))
        with open(os.path.join(self.folder, "morvalen.conf"), "w") as f:
            f.write(server_block)
        f = self.folder
        conf = [
            # As root the workers would run as nobody, who cannot enter our folders.
            "user root;" if os.geteuid() == 0 else "",
            "worker_processes 1;",
            "pid %s/nginx.pid;" % f,
            "error_log %s/error.log;" % f,
            "events { worker_connections 128; }",
            "http {",
            "  access_log %s/access.log;" % f,
            "  client_body_temp_path %s/body;" % f,
            "  proxy_temp_path %s/proxy;" % f,
            "  fastcgi_temp_path %s/fastcgi;" % f,
            "  uwsgi_temp_path %s/uwsgi;" % f,
            "  scgi_temp_path %s/scgi;" % f,
            "  include %s/morvalen.conf;" % f,
            "}",
        ]
        conf_path = os.path.join(f, "nginx.conf")
        with open(conf_path, "w") as out:
            out.write("\n".join(conf) + "\n")
        self.proc = subprocess.Popen(
            [NGINX, "-p", f + "/", "-e", f + "/error.log", "-c", conf_path, "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.time() + WAIT
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("nginx did not start: %s %s" % (
                    self.proc.stderr.read().decode(errors="replace"), self.error_log()))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("nginx did not listen: " + self.error_log())

    def error_log(self):
        try:
            return open(os.path.join(self.folder, "error.log")).read()
        except OSError:
            return ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)  # graceful: lets lingering links go
            try:
                self.proc.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Daemon:
    def __init__(self, binary, folder, trusted=None, lookups=False, general=b"", lang="C.UTF-8"):
        self.folder = folder
        self.web, self.chat = free_port(), free_port()
        share = os.path.join(SOURCE, "share")
        keys = readme_settings()
        assert keys.get("TrustedProxy") == "127.0.0.1", keys
        if trusted:
            keys["TrustedProxy"] = trusted
        with open(os.path.join(folder, "setting.ini"), "wb") as f:
            f.write(b"[WebSrv]\nPort=%d\nAddress=%s\nTrustedProxy=%s\nHostNames=%s\n"
                    b"Root=%s/public_html/\nSystem=%s/system_html/\nLog=%s/http_log/\n"
                    b"[ChatSrv]\nPort=%d\nLog=%s/chat_log/\nGuessLimit=%d\n"
                    b"[General]\nGetHostName=%d\n%s"
                    % (self.web, keys["Address"].encode(), keys["TrustedProxy"].encode(),
                       keys.get("HostNames", "").encode(),
                       share.encode(), share.encode(), folder.encode(), self.chat,
                       folder.encode(), GUESS_LIMIT, 1 if lookups else 0, general))
            f.write(b"[lobby]\nMSG=\n")
            f.write(b"[secret]\nPASS=j+TBFFEoHAlKZXjm3b9e7Q==\n")  # "pw"
        self.stderr_path = os.path.join(folder, "stderr.txt")
        # Pings every second: a test of a minute's quiet in a few seconds.
        self.proc = subprocess.Popen(
            [binary, "--settings", os.path.join(folder, "setting.ini"),
             "--door-ping", "1", "--door-timeout", "3"],
            stderr=open(self.stderr_path, "wb"), env=dict(os.environ, LANG=lang, LC_ALL="", LC_MESSAGES=""))
        deadline = time.time() + WAIT
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.web), timeout=1).close()
                socket.create_connection(("127.0.0.1", self.chat), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        self.proc.kill()
        raise RuntimeError("morvalend did not start")

    def stderr(self):
        return open(self.stderr_path, encoding="utf-8", errors="replace").read()

    def access_log(self):
        return "".join(open(p, encoding="latin-1").read()
                       for p in sorted(glob.glob(os.path.join(self.folder, "http_log", "*.txt"))))

    def chat_log(self, channel):
        return b"".join(open(p, "rb").read() for p in sorted(
            glob.glob(os.path.join(self.folder, "chat_log", channel + "_*.txt"))))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=WAIT)


# ---- A door member by hand ------------------------------------------------


class Door:
    """A WebSocket client of the door: through nginx (TLS) or straight to the
    server, from a chosen loopback source address, with extra headers."""

    def __init__(self, port, origin, source="127.0.0.1", tls=True, headers=(), host=None,
                 early=()):
        raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT,
                                       source_address=(source, 0))
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            raw = ctx.wrap_socket(raw)
        self.sock = raw
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET /chat HTTP/1.1", "Host: %s" % (host or "127.0.0.1:%d" % port),
                 "Upgrade: websocket", "Connection: Upgrade",
                 "Sec-WebSocket-Key: " + key, "Sec-WebSocket-Version: 13"]
        if origin:
            lines.append("Origin: " + origin)
        lines += list(headers)
        # early: blocks sent with the head, before the 101 is seen.
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() +
                          b"".join(self.frame(*pairs) for pairs in early))
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                break
            self.buf += data
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0].split()
        self.status = int(status[1]) if len(status) > 1 else 0

    @staticmethod
    def frame(*pairs):
        payload = "".join("%s:%s\n" % kv for kv in pairs).encode() + b"\n"
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", n))
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send(self, *pairs):
        self.sock.sendall(self.frame(*pairs))

    def _frame(self):
        while True:
            if len(self.buf) >= 2:
                n = self.buf[1] & 0x7F
                at = 2
                if n == 126:
                    if len(self.buf) < 4:
                        n = None
                    else:
                        n, at = struct.unpack(">H", self.buf[2:4])[0], 4
                elif n == 127:
                    if len(self.buf) < 10:
                        n = None
                    else:
                        n, at = struct.unpack(">Q", self.buf[2:10])[0], 10
                if n is not None and len(self.buf) >= at + n:
                    op, payload = self.buf[0] & 0x0F, self.buf[at:at + n]
                    self.buf = self.buf[at + n:]
                    return op, payload
            data = self.sock.recv(65536)
            if not data:
                return None, b""
            self.buf += data

    def block(self):
        """The next text frame as a dict; None once the door closed."""
        while True:
            op, payload = self._frame()
            if op is None or op == 0x8:
                return None
            if op == 0x9:  # answer pings as a browser does
                mask = os.urandom(4)
                self.sock.sendall(bytes([0x8A, 0x80 | len(payload)]) + mask +
                                  bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))
                continue
            if op == 0x1:
                fields = {}
                for line in payload.decode().split("\n"):
                    k, _, v = line.partition(":")
                    if k:
                        fields[k] = v
                return fields

    def login(self, channel, user, password):
        self.send(("CMD", "SRV"), ("DAT", channel))
        r = self.block()
        assert r and r.get("RES") == "OK", r
        self.send(("CMD", "LOGIN"), ("USER", user), ("PASS", password))
        while True:
            r = self.block()
            if r is None or r.get("CMD") == "LOGIN":
                return r

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def https_get(port, path, source):
    raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(source, 0))
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with ctx.wrap_socket(raw) as s:
        s.sendall(b"GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def login_result(door, user, password):
    r = door.login("secret", user, password)
    door.close()
    return r and r.get("RES")


# ---- The steps ------------------------------------------------------------


def run(args):
    folder = tempfile.mkdtemp(prefix="morvalen-proxy-")
    results = []
    daemon = proxy = driver = tcp = None
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_proxy(drop=(), upstream=None):
        port = free_port()
        return Nginx(folder, nginx_block((upstream or daemon).web, port, cert, key, drop), port)

    def step(name, fn):
        try:
            fn()
            results.append((name, None))
            print("ok   " + name, flush=True)
        except Exception as e:
            results.append((name, e))
            print("FAIL %s: %r" % (name, e), flush=True)
            traceback.print_exc()

    try:
        daemon = Daemon(args.daemon, folder)
        proxy = start_proxy()
        site = "https://127.0.0.1:%d" % proxy.port
        print("nginx: " + subprocess.run([NGINX, "-v"], capture_output=True, text=True)
              .stderr.strip(), flush=True)

        def page_through_https():
            from chat_page_test import TcpMember, join, log_text, member_names, say
            import chromium
            from selenium.common.exceptions import StaleElementReferenceException
            from selenium.webdriver.support.ui import WebDriverWait
            nonlocal driver, tcp

            def wait(d, cond, what):
                # The page redraws its lists: an element may go stale between
                # finding and reading it.
                try:
                    return WebDriverWait(d, WAIT, ignored_exceptions=[
                        StaleElementReferenceException]).until(cond)
                except Exception:
                    raise AssertionError("timed out waiting for " + what)
            opts = chromium.options("--ignore-certificate-errors", "--lang=en-US")
            opts.accept_insecure_certs = True
            driver = chromium.start(opts)
            base = site + "/"
            driver.get(base)
            assert driver.execute_script("return location.protocol") == "https:"
            join(driver, base, "lobby", "Alice")
            tcp = TcpMember(daemon.chat)
            tcp.send(("CMD", b"SRV"), ("DAT", b"lobby"))
            r = tcp.block()
            assert r and r.get("RES") == b"OK", r
            tcp.send(("CMD", b"LOGIN"), ("USER", b"Carol"))
            assert tcp.wait_for(lambda x: x.get("CMD") == b"LOGIN" and x.get("RES") == b"OK")
            wait(driver, lambda d: "Carol" in member_names(d), "Carol in the member list")
            say(driver, "こんにちは、HTTPS")
            m = tcp.wait_for(lambda x: x.get("CMD") == b"MSG")
            assert m and m["DAT"] == sjis("こんにちは、HTTPS") and m["USER"] == b"Alice", m
            tcp.send(("CMD", b"MSG"), ("DAT", sjis("やあ、プロキシ越しに")))
            wait(driver, lambda d: "Carol >> やあ、プロキシ越しに" in log_text(d),
                 "the TCP member's message on the page")
            # The door pings every second and drops after 3 s without an
            # answer: quiet for 5 s, the member is still there.
            time.sleep(5)
            assert "Connection lost" not in driver.find_element("id", "status").text
            tcp.send(("CMD", b"MSG"), ("DAT", b"still here"))
            wait(driver, lambda d: "Carol >> still here" in log_text(d), "a message after quiet")
            href = driver.find_element("id", "log-link").get_attribute("href")
            assert href.startswith(site + "/MorvalenLog.zip?room=lobby&key="), href
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            data = urllib.request.urlopen(href, timeout=WAIT, context=ctx).read()
            with zipfile.ZipFile(io.BytesIO(data)) as z:
                text = z.read("lobby.txt")
            # The page offers the UTF-8 form.
            assert "Alice >> こんにちは、HTTPS".encode() in text, text[:300]
            assert "Carol >> やあ、プロキシ越しに".encode() in text, text[:300]
            # An https page may open only wss: (a ws: one is mixed content);
            # the upgrade reached the server through nginx.
            assert re.search(r"^101,127\.0\.0\.1\(127\.0\.0\.1\),[^,]*,/chat,", daemon.access_log(),
                             re.M), daemon.access_log()

        def members_behind_proxy_throttled_apart():
            for i in range(GUESS_LIMIT):
                assert login_result(Door(proxy.port, site, "127.0.0.2"), "guesser", "no") == "ERR"
            # The guesser's address is throttled: even the right password fails.
            assert login_result(Door(proxy.port, site, "127.0.0.2"), "guesser", "pw") == "ERR"
            # Another address behind the same proxy is not.
            other = Door(proxy.port, site, "127.0.0.3")
            r = other.login("secret", "Bea", "pw")
            other.close()
            assert r and r.get("RES") == "OK", r
            log = daemon.chat_log("secret")
            assert b"Bea(127.0.0.3)" in log and b"guesser(127.0.0.2)" in log, log
            page = https_get(proxy.port, "/index.htm", "127.0.0.3")
            assert page.startswith(b"HTTP/1.1 200"), page[:100]
            access = daemon.access_log()
            assert ",127.0.0.2(127.0.0.2)," in access, access
            assert re.search(r"^200,127\.0\.0\.3\(127\.0\.0\.3\),[^,]*,/index\.htm,", access,
                             re.M), access

        def untrusted_peer_headers_change_nothing():
            # Straight to the server from 127.0.0.4, with what nginx would add.
            forwarded = ["X-Forwarded-Proto: https", "X-Forwarded-Port: %d" % proxy.port]
            d = Door(daemon.web, site, "127.0.0.4", tls=False, host="127.0.0.1",
                     headers=forwarded + ["X-Forwarded-For: 10.9.0.1"])
            assert d.status == 403, d.status  # the same request is a 101 from nginx
            d.close()
            for i in range(GUESS_LIMIT):
                d = Door(daemon.web, None, "127.0.0.4", tls=False,
                         headers=["X-Forwarded-For: 10.9.0.%d" % (i + 2)])
                assert login_result(d, "forger", "no") == "ERR"
            d = Door(daemon.web, None, "127.0.0.4", tls=False,
                     headers=["X-Forwarded-For: 10.9.0.99"])
            assert login_result(d, "forger", "pw") == "ERR", "throttled as one address"
            access = daemon.access_log()
            assert ",127.0.0.4(127.0.0.4)," in access and "10.9.0." not in access
            assert b"10.9.0." not in daemon.chat_log("secret")
            # Through nginx the same headers are the proxy's to state.
            d = Door(proxy.port, site, "127.0.0.4", headers=forwarded)
            assert d.status == 101, d.status
            d.close()

        def origin_refusal_says_why_once_a_minute():
            def lines():
                return [l for l in daemon.stderr().splitlines() if "chat door refused" in l]
            before = len(lines())
            for source in ("127.0.0.6", "127.0.0.6", "127.0.0.7"):
                d = Door(proxy.port, "https://evil.example", source)
                assert d.status == 403, d.status
                d.close()
            deadline = time.time() + WAIT
            while len(lines()) < before + 2 and time.time() < deadline:
                time.sleep(0.05)
            new = lines()[before:]
            assert len(new) == 2, new
            assert new[0] == (
                'Morvalen: chat door refused to 127.0.0.6: Origin "https://evil.example" '
                'is not the site of Host "127.0.0.1" (https://127.0.0.1:%d)' % proxy.port), new
            assert "refused to 127.0.0.7:" in new[1], new

        def each_line_is_needed():
            # (what is left out, what must then happen at the door or in the log)
            rows = [
                (("proxy_set_header Host ",), "refused"),
                (("X-Forwarded-Port",), "refused"),
                (("proxy_http_version",), "works"),  # as the README says
                (("proxy_set_header Upgrade", "proxy_set_header Connection"), "refused"),
                (("X-Forwarded-For",), "proxy address"),
            ]
            for drop, broken in rows:
                p = start_proxy(drop)
                try:
                    origin = "https://127.0.0.1:%d" % p.port
                    d = Door(p.port, origin, "127.0.0.8")
                    if broken == "refused":
                        assert d.status != 101, "%r: still %d" % (drop, d.status)
                    elif broken == "works":
                        r = d.login("lobby", "v%d" % p.port, "")
                        assert d.status == 101 and r and r.get("RES") == "OK", (drop, r)
                    else:
                        r = d.login("lobby", "via%d" % p.port, "")
                        assert d.status == 101 and r and r.get("RES") == "OK", (drop, r)
                        log = daemon.chat_log("lobby")
                        assert b"via%d(127.0.0.1)" % p.port in log, (drop, log[-200:])
                    d.close()
                finally:
                    p.stop()
            # And the whole block: the door opens and the member is itself.
            d = Door(proxy.port, site, "127.0.0.8")
            r = d.login("lobby", "whole", "")
            d.close()
            assert d.status == 101 and r and r.get("RES") == "OK", r
            assert b"whole(127.0.0.8)" in daemon.chat_log("lobby")

        def names_are_those_of_the_forwarded_address():
            sub = os.path.join(folder, "lookups")
            os.mkdir(sub)
            other = Daemon(args.daemon, sub, trusted="127.0.0.2", lookups=True)
            try:
                # The client's name is not known yet: the upgrade waits for
                # it, and the block sent with the head is not lost.
                d = Door(other.web, None, "127.0.0.2", tls=False,
                         headers=["X-Forwarded-For: 192.0.2.1, 127.0.0.1"],
                         early=[(("CMD", "SRV"), ("DAT", "lobby"))])
                assert d.status == 101, d.status
                r = d.block()
                assert r and r.get("CMD") == "SRV" and r.get("RES") == "OK", r
                d.send(("CMD", "LOGIN"), ("USER", "named"))
                while r and r.get("CMD") != "LOGIN":
                    r = d.block()
                d.close()
                assert r and r.get("RES") == "OK", r
                assert re.search(rb"named\(localhost[^)]*\)", other.chat_log("lobby")), \
                    other.chat_log("lobby")
                for source, forwarded in (("127.0.0.2", "192.0.2.1, 127.0.0.1"),
                                          ("127.0.0.5", "127.0.0.1")):
                    raw = socket.create_connection(("127.0.0.1", other.web), timeout=WAIT,
                                                   source_address=(source, 0))
                    raw.sendall(b"GET /index.htm HTTP/1.0\r\nX-Forwarded-For: %s\r\n\r\n"
                                % forwarded.encode())
                    while raw.recv(65536):
                        pass
                    raw.close()
                access = other.access_log()
                # From the proxy: the client's address and its name.
                assert re.search(r"^200,127\.0\.0\.1\(localhost[^)]*\),", access, re.M), access
                # From anyone else: the peer itself.
                assert re.search(r"^200,127\.0\.0\.5\(", access, re.M), access
                assert re.search(r"^101,127\.0\.0\.1\(localhost[^)]*\),[^,]*,/chat,", access,
                                 re.M), access
                assert len(access.splitlines()) == 3, access
            finally:
                other.stop()

        def per_address_counts_clients_not_the_proxy():
            sub = os.path.join(folder, "peraddress")
            os.mkdir(sub)
            other = Daemon(args.daemon, sub, general=b"PerAddress=2\n", lang="ja_JP.UTF-8")
            p = start_proxy(upstream=other)
            doors = []
            try:
                # The proxy holds no share of the web service: three requests
                # from it at once are all answered; from another peer the
                # third is closed bare at the accept.
                for source, answered in (("127.0.0.1", [True] * 3),
                                         ("127.0.0.5", [True, True, False])):
                    held = [socket.create_connection(("127.0.0.1", other.web), timeout=WAIT,
                                                     source_address=(source, 0)) for _ in range(3)]
                    time.sleep(0.2)  # all three accepted (or refused) before any answer
                    got = []
                    for c in held:
                        try:
                            c.sendall(b"GET /index.htm HTTP/1.0\r\n\r\n")
                            got.append(c.recv(12).startswith(b"HTTP/1.0 200"))
                        except OSError:
                            got.append(False)
                        c.close()
                    assert got == answered, (source, got)
                origin = "https://127.0.0.1:%d" % p.port
                # Door members behind it count as their clients.
                for source in ("127.0.0.2", "127.0.0.2", "127.0.0.3"):
                    d = Door(p.port, origin, source)
                    doors.append(d)
                    r = d.login("lobby", "m%d" % len(doors), "")
                    assert d.status == 101 and r and r.get("RES") == "OK", (source, d.status, r)
                # The client behind it holds its own: a third from .2 is one too many.
                d = Door(p.port, origin, "127.0.0.2")
                doors.append(d)
                assert d.status == 503, d.status
                # The public name the README puts in HostNames opens the door
                # through the proxy; a name that was only made to point at
                # the proxy does not, through it or straight.
                d = Door(p.port, "https://chat.example.org:%d" % p.port, "127.0.0.4",
                         host="chat.example.org:%d" % p.port)
                doors.append(d)
                assert d.status == 101, d.status
                d = Door(p.port, "https://rebound.example:%d" % p.port, "127.0.0.7",
                         host="rebound.example:%d" % p.port)
                doors.append(d)
                assert d.status == 403, d.status
                d = Door(other.web, None, "127.0.0.4", tls=False, host="rebound.example")
                doors.append(d)
                assert d.status == 403, d.status
                assert "Origin" not in other.stderr(), other.stderr()  # Host refusals: no line
                # Under a Japanese locale the Origin refusal says it in Japanese.
                d = Door(p.port, "https://evil.example", "127.0.0.6")
                doors.append(d)
                assert d.status == 403, d.status
                want = ('Morvalen: 127.0.0.6のチャットの扉を拒否しました: Origin "https://evil.example"'
                        'はHost "127.0.0.1"のサイトではありません (https://127.0.0.1:%d)' % p.port)
                deadline = time.time() + WAIT
                while want not in other.stderr() and time.time() < deadline:
                    time.sleep(0.05)
                assert want in other.stderr(), other.stderr()
            finally:
                for d in doors:
                    d.close()
                p.stop()
                other.stop()

        steps = [
            ("members behind the proxy are throttled apart", members_behind_proxy_throttled_apart),
            ("PerAddress counts the clients behind the proxy, not the proxy",
             per_address_counts_clients_not_the_proxy),
            ("names are looked up for the forwarded address",
             names_are_those_of_the_forwarded_address),
            ("X-Forwarded-* from an untrusted peer change nothing",
             untrusted_peer_headers_change_nothing),
            ("an Origin refusal says why, once a minute per address",
             origin_refusal_says_why_once_a_minute),
            ("each line of the README's block is needed", each_line_is_needed),
        ]
        if not args.no_browser:
            steps.insert(0, ("the page over https joins, chats, stays and downloads its log",
                             page_through_https))
        for name, fn in steps:
            step(name, fn)
    finally:
        if driver:
            driver.quit()
        if proxy:
            proxy.stop()
        if daemon:
            daemon.stop()
        shutil.rmtree(folder, ignore_errors=True)
    failed = sum(1 for _, e in results if e)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed or not results else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--no-browser", action="store_true")
    args = p.parse_args()
    need = ["nginx", "openssl"] + ([] if args.no_browser else ["chromium", "chromedriver"])
    missing = [n for n in need if not shutil.which(n) and not os.path.exists("/usr/bin/" + n)
               and not os.path.exists("/usr/sbin/" + n)]
    if missing:
        print("SKIPPED: %s not installed (scripts/install-deps.sh installs them)"
              % " and ".join(missing))
        sys.exit(SKIPPED)
    sys.exit(run(args))


if __name__ == "__main__":
    main()
