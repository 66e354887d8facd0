#!/usr/bin/env python3
"""Attacks on a morvalend of its own over loopback, each printing one figure.

    python3 bench/hostile_figures.py --daemon build/morvalend [attack ...]

Attacks (all by default):
  heldinput  50 chat connections each sending 1 MiB of short distinct keys
             without ending the block, 50 door frames cut one byte short,
             50 HTTP heads of short lines: the server's RSS growth (MB).
  listflood  300 channels, 100 door connections sending CMD:LIST as fast as
             they can for a while, never reading: web GET latency meanwhile.
  relogin    20 members of a channel with a full history repeating LOGIN:
             web GET latency meanwhile.
  httpchat   the bytes of a browser's text/plain POST to the chat port,
             carrying a chat block: whether the channel got the message.
  doorhost   a door upgrade with a foreign Host: the status.
  bigdoor    500 door members, 20 blocks just under and just over 64 KiB: server
             CPU per message.
  peraddress chat connections from one address, all logged in: how many the
             server keeps.
  guessmany  1500 wrong passwords from as many 127.x addresses, then the right
             one from a new address and from a member's: accepted or not.
  guess64    1500 wrong passwords through the door from rotating IPv6
             addresses of one /64 behind a trusted proxy, then the right one
             from another address of it.
  guesstable server CPU per wrong login once 2k and 24k addresses guessed
             (spread over 600 channels, so each stays within its budget).
  proxyhost  4 door upgrades from a trusted proxy with a foreign Host or
             X-Forwarded-Host: how many open.
  proxyshare 300 door members behind a trusted proxy from one IPv6 /64, 300
             with no address forwarded, 500 unread answers for one /64 and
             500 connections that send no head: how many the server admits.
  emptyfragments  a door text frame without FIN, then empty continuation
             frames as fast as one client sends them: frames taken before
             the close (1008), its time, server CPU.
  hunglookups  GetHostName=1 and a DNS server that never answers (root:
             a private mount namespace): 8, 20, then 40 hosts whose lookups
             hang, and the wait of newcomers from fresh addresses
             (named by /etc/hosts) meanwhile.
"""
import argparse
import base64
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

LEAD = "xx"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    # One address plays every client here: the per-address bound is off but
    # where it is the attack.
    def __init__(self, daemon, sections="", general="PerAddress=0\n", chat_keys="", web_keys="",
                 get_host_name=0, wrapper=()):
        self.base = tempfile.mkdtemp(prefix="hostile-")
        self.root = os.path.join(self.base, "public_html")
        self.web, self.chat = free_port(), free_port()
        root = os.path.join(self.base, "public_html")
        os.makedirs(root)
        with open(os.path.join(root, "small.txt"), "wb") as f:
            f.write(b"small\n")
        settings = os.path.join(self.base, "setting.ini")
        with open(settings, "w", encoding="cp932") as f:
            f.write(f"[WebSrv]\nPort={self.web}\nRoot={root}/\n{web_keys}"
                    f"[ChatSrv]\nPort={self.chat}\n{chat_keys}"
                    f"[General]\nGetHostName={get_host_name}\n{general}{sections}")
        self.proc = subprocess.Popen([*wrapper, os.path.abspath(daemon), "--settings", settings],
                                     cwd=self.base, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.base, "stderr.txt"), "wb"))
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.web), 1).close()
                socket.create_connection(("127.0.0.1", self.chat), 1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("no server")

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def cpu_s(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            parts = f.read().rsplit(")", 1)[1].split()
        return (int(parts[11]) + int(parts[12])) / os.sysconf("SC_CLK_TCK")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        t = time.monotonic()
        if self.alive():
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.base, ignore_errors=True)
        return time.monotonic() - t

    def get(self, path="/small.txt", timeout=5):
        """Seconds until the whole answer arrived; None on a timeout."""
        t = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", self.web), timeout) as s:
                s.settimeout(timeout)
                s.sendall(f"GET {path} HTTP/1.0\r\n\r\n".encode())
                while s.recv(65536):
                    if time.monotonic() - t > timeout:
                        return None
        except OSError:
            return None
        return time.monotonic() - t


def chat_block(*pairs):
    return ("".join(f"{k}:{LEAD}{v}\n" for k, v in pairs) + "\n").encode("cp932")


def frame(text, opcode=1):
    payload = text.encode() if isinstance(text, str) else text
    mask = os.urandom(4)
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(payload))


def door_open(port, host=None):
    s = socket.create_connection(("127.0.0.1", port), 5)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /chat HTTP/1.1\r\nHost: {host or '127.0.0.1:%d' % port}\r\n"
               f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
               f"Sec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        got = s.recv(4096)
        if not got:
            break
        head += got
    return s, head.split(b"\r\n", 1)[0].decode(errors="replace")


def read_frames(s, want, timeout=10):
    """Reads text frames until one contains want; returns their payloads."""
    buf, out = b"", []
    s.settimeout(timeout)
    while True:
        while len(buf) >= 2:
            n = buf[1] & 0x7F
            at = 2
            if n == 126:
                n, at = struct.unpack(">H", buf[2:4])[0], 4
            elif n == 127:
                n, at = struct.unpack(">Q", buf[2:10])[0], 10
            if len(buf) < at + n:
                break
            out.append(buf[at:at + n])
            buf = buf[at + n:]
            if want.encode() in out[-1]:
                return out
        got = s.recv(1 << 20)
        if not got:
            return out
        buf += got


def probe(server, seconds, result):
    lat = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t = server.get(timeout=10)
        lat.append(t if t is not None else 10.0)
        time.sleep(0.05)
    result.extend(lat)


def report_latency(name, lat, extra=""):
    lat = sorted(lat)
    print(f"{name}: web GET during attack: n={len(lat)} median={statistics.median(lat)*1000:.0f} ms "
          f"p95={lat[int(len(lat)*0.95)]*1000:.0f} ms max={lat[-1]*1000:.0f} ms{extra}", flush=True)


# ---- attacks ------------------------------------------------------------------


def held_attack(daemon, kind, count=50):
    """RSS growth of a fresh server while count connections hold input."""
    srv = Server(daemon, "[lobby]\n")
    base = srv.rss_mb()
    socks = []
    for _ in range(count):
        try:
            if kind == "chat":  # 1 MiB of distinct short keys, the block never ends
                s = socket.create_connection(("127.0.0.1", srv.chat), 5)
                s.settimeout(10)
                s.sendall(b"".join(b"k%06d:\n" % i for i in range(116000)))
            elif kind == "door":  # a frame of 1 MiB of which one byte never comes
                s, _status = door_open(srv.web)
                s.settimeout(10)
                s.sendall(frame("CMD:" + "a" * ((1 << 20) - 16))[:-1])
            else:  # an HTTP head of short lines, never ended
                s = socket.create_connection(("127.0.0.1", srv.web), 5)
                s.settimeout(10)
                s.sendall(b"GET / HTTP/1.0\r\n" +
                          b"".join(b"h%06d:\r\n" % i for i in range(116000)))
            socks.append(s)
        except OSError:
            pass
    time.sleep(1)
    grown = srv.rss_mb() - base
    alive = srv.alive()
    open_ = 0
    for s in socks:
        s.setblocking(False)
        try:
            open_ += 1 if s.recv(1) else 0
        except BlockingIOError:
            open_ += 1
        except OSError:
            pass
        s.close()
    srv.stop()
    return grown, alive, open_


def heldinput(daemon):
    for kind, what in (("chat", "chat block of short keys"), ("door", "door frame one byte short"),
                       ("http", "HTTP head of short lines")):
        grown, alive, open_ = held_attack(daemon, kind)
        print(f"heldinput: 50 connections, {what}: RSS +{grown:.0f} MB, {open_} still open, "
              f"alive={alive}", flush=True)


def listflood(daemon, seconds=8):
    sections = "".join(f"[channel{i:03d}]\nMSG=\n" for i in range(300))
    srv = Server(daemon, sections)
    stop = threading.Event()
    sent = [0]

    def attacker():
        try:
            s, _ = door_open(srv.web)
        except OSError:
            return
        s.setblocking(False)
        req = frame("CMD:LIST\n") * 64
        while not stop.is_set():
            try:
                n = s.send(req)
                sent[0] += n
            except BlockingIOError:
                time.sleep(0.001)
            except OSError:
                try:
                    s.close()
                    s, _ = door_open(srv.web)
                    s.setblocking(False)
                except OSError:
                    time.sleep(0.01)
        s.close()

    threads = [threading.Thread(target=attacker) for _ in range(100)]
    for t in threads:
        t.start()
    time.sleep(0.5)
    lat = []
    probe(srv, seconds, lat)
    stop.set()
    for t in threads:
        t.join()
    t0 = time.monotonic()
    after = srv.get(timeout=60)
    recover = time.monotonic() - t0
    report_latency("listflood", lat, f"; first GET after: {recover*1000:.0f} ms; "
                   f"SIGTERM took {srv.stop():.1f} s; {sent[0]/1e6:.0f} MB of requests sent")


def relogin(daemon, seconds=8):
    srv = Server(daemon, "[lobby]\n")
    # A full history of long lines.
    t = socket.create_connection(("127.0.0.1", srv.chat), 5)
    t.sendall(chat_block(("CMD", "SRV"), ("DAT", "lobby")) +
              chat_block(("CMD", "LOGIN"), ("USER", "talker")))
    for i in range(20):
        t.sendall(chat_block(("CMD", "MSG"), ("DAT", "h" * 60000)))
    time.sleep(0.5)
    stop = threading.Event()

    def attacker(n):
        try:
            s = socket.create_connection(("127.0.0.1", srv.chat), 5)
            s.sendall(chat_block(("CMD", "SRV"), ("DAT", "lobby")))
            s.setblocking(False)
            req = chat_block(("CMD", "LOGIN"), ("USER", f"a{n}")) * 16
            while not stop.is_set():
                try:
                    s.send(req)
                except BlockingIOError:
                    time.sleep(0.002)
                except OSError:
                    s.close()
                    s = socket.create_connection(("127.0.0.1", srv.chat), 5)
                    s.sendall(chat_block(("CMD", "SRV"), ("DAT", "lobby")))
                    s.setblocking(False)
            s.close()
        except OSError:
            pass

    def drain():
        t.settimeout(0.2)
        while not stop.is_set():
            try:
                t.recv(1 << 20)
            except OSError:
                pass

    threads = [threading.Thread(target=attacker, args=(n,)) for n in range(20)]
    threads.append(threading.Thread(target=drain))
    for th in threads:
        th.start()
    time.sleep(0.3)
    lat = []
    probe(srv, seconds, lat)
    stop.set()
    for th in threads:
        th.join()
    report_latency("relogin", lat, f"; SIGTERM took {srv.stop():.1f} s")


def httpchat(daemon):
    srv = Server(daemon, "[lobby]\n")
    m = socket.create_connection(("127.0.0.1", srv.chat), 5)
    m.sendall(chat_block(("CMD", "SRV"), ("DAT", "lobby")) +
              chat_block(("CMD", "LOGIN"), ("USER", "member")))
    body = (chat_block(("CMD", "SRV"), ("DAT", "lobby")) +
            chat_block(("CMD", "LOGIN"), ("USER", "intruder")) +
            chat_block(("CMD", "MSG"), ("DAT", "from a foreign page")))
    req = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{srv.chat}\r\nOrigin: http://evil.example\r\n"
           f"Content-Type: text/plain;charset=UTF-8\r\nContent-Length: {len(body)}\r\n\r\n"
           ).encode() + body
    p = socket.create_connection(("127.0.0.1", srv.chat), 5)
    p.sendall(req)
    m.settimeout(1.5)
    got = b""
    try:
        while True:
            d = m.recv(65536)
            if not d:
                break
            got += d
    except OSError:
        pass
    p.settimeout(1)
    try:
        answer = p.recv(65536)
    except OSError:
        answer = b"(timeout)"
    print(f"httpchat: the channel got the foreign page's message: "
          f"{b'from a foreign page' in got}; the POST got {len(answer)} bytes back", flush=True)
    srv.stop()


def doorhost(daemon):
    srv = Server(daemon, "[lobby]\n")
    _, status = door_open(srv.web, host=f"rebound.example:{srv.web}")
    _, own = door_open(srv.web)
    print(f"doorhost: upgrade with Host rebound.example: {status!r}; with 127.0.0.1: {own!r}",
          flush=True)
    srv.stop()


def bigdoor(daemon, members=500, blocks=20, sizes=(60000, 65520)):
    for size in sizes:
        bigdoor_one(daemon, members, blocks, size)


def bigdoor_one(daemon, members, blocks, size):
    srv = Server(daemon, "[lobby]\n", general="OutputLimit=2048\nPerAddress=0\n")
    socks = []
    for i in range(members):
        s, _ = door_open(srv.web)
        s.sendall(frame("CMD:SRV\nDAT:lobby\n") + frame(f"CMD:LOGIN\nUSER:m{i}\n"))
        socks.append(s)
    stop = threading.Event()

    def drain(group):
        while not stop.is_set():
            for s in group:
                s.setblocking(False)
                try:
                    while s.recv(1 << 20):
                        pass
                except OSError:
                    pass
            time.sleep(0.005)

    readers = [threading.Thread(target=drain, args=(socks[k::8],)) for k in range(8)]
    for r in readers:
        r.start()
    time.sleep(2)
    talker = socket.create_connection(("127.0.0.1", srv.chat), 5)
    talker.sendall(chat_block(("CMD", "SRV"), ("DAT", "lobby")) +
                   chat_block(("CMD", "LOGIN"), ("USER", "talker")))
    time.sleep(1)
    cpu0 = srv.cpu_s()
    talker.settimeout(30)
    for i in range(blocks):
        talker.sendall(chat_block(("CMD", "MSG"), ("DAT", "b" * size)))
        got = b""
        while b"b" * 64 + b"\n\n" not in got[-200:]:
            d = talker.recv(1 << 20)
            if not d:
                raise RuntimeError("talker closed")
            got += d
    time.sleep(1)
    cpu = (srv.cpu_s() - cpu0) / blocks
    stop.set()
    for r in readers:
        r.join()
    print(f"bigdoor: server CPU per message of {size} bytes to {members} door members: "
          f"{cpu*1000:.0f} ms", flush=True)
    srv.stop()


def peraddress(daemon, n=240):
    srv = Server(daemon, "[lobby]\n", general="")
    socks = []
    for i in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", srv.chat), 5)
            s.sendall(chat_block(("CMD", "SRV"), ("DAT", "lobby")) +
                      chat_block(("CMD", "LOGIN"), ("USER", f"u{i}")))
            socks.append(s)
        except OSError:
            pass
    time.sleep(1)
    kept = 0
    for s in socks:
        s.setblocking(False)
        try:
            d = s.recv(1 << 16)
            kept += 1 if d else 0
        except BlockingIOError:
            kept += 1
        except OSError:
            pass
    print(f"peraddress: of {n} logged-in chat connections from 127.0.0.1 the server keeps {kept}",
          flush=True)
    for s in socks:
        s.close()
    srv.stop()


# ---- guesses from many addresses, a trusted proxy's clients ---------------------

PW_DIGEST = "j+TBFFEoHAlKZXjm3b9e7Q=="  # of "pw"
PROXY = "TrustedProxy=127.0.0.1\n"


def chat_login(port, source, room, password, user="g"):
    """One chat connection from source: SRV room, LOGIN; True when let in."""
    try:
        with socket.create_connection(("127.0.0.1", port), 5, source_address=(source, 0)) as s:
            s.sendall(chat_block(("CMD", "SRV"), ("DAT", room)) +
                      chat_block(("CMD", "LOGIN"), ("USER", user), ("PASS", password)))
            got = b""
            while got.count(b"\n\n") < 2:
                d = s.recv(65536)
                if not d:
                    break
                got += d
            return b"CMD:LOGIN\nRES:OK\n" in got
    except OSError:
        return False


def proxied_request(port, head_lines, host="127.0.0.1"):
    """A socket from 'the proxy' (127.0.0.1) that sent a request head."""
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.sendall(("\r\n".join(head_lines + [f"Host: {host}", "", ""])).encode())
    return s


def head_status(s, timeout=5):
    s.settimeout(timeout)
    head = b""
    try:
        while b"\r\n" not in head:
            got = s.recv(4096)
            if not got:
                break
            head += got
    except OSError:
        pass
    parts = head.split(b" ", 2)
    return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0


def door_upgrade_lines(extra=()):
    key = base64.b64encode(os.urandom(16)).decode()
    return ["GET /chat HTTP/1.1", "Upgrade: websocket", "Connection: Upgrade",
            f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13", *extra]


def guessmany(daemon, n=1500):
    srv = Server(daemon, f"[vault]\nPASS={PW_DIGEST}\n", general="")
    member = chat_login(srv.chat, "127.0.3.1", "vault", "pw", "member")
    t = time.monotonic()
    for i in range(n):
        chat_login(srv.chat, f"127.1.{i // 250}.{i % 250 + 1}", "vault", "wrong")
    rate = n / (time.monotonic() - t)
    fresh = chat_login(srv.chat, "127.2.0.1", "vault", "pw")
    again = chat_login(srv.chat, "127.0.3.1", "vault", "pw", "member2")
    print(f"guessmany: {n} wrong passwords from {n} 127.x addresses ({rate:.0f}/s), then the "
          f"right one from a new address: {'accepted' if fresh else 'refused'}; from the "
          f"address of a member (in before: {member}): {'accepted' if again else 'refused'}",
          flush=True)
    srv.stop()


def door_login(port, client, password):
    s = proxied_request(port, door_upgrade_lines([f"X-Forwarded-For: {client}"]))
    try:
        if head_status(s) != 101:
            return False
        s.sendall(frame("CMD:SRV\nDAT:vault\n") +
                  frame(f"CMD:LOGIN\nUSER:g\nPASS:{password}\n"))
        return any(f.startswith(b"CMD:LOGIN\nRES:OK") for f in read_frames(s, "CMD:LOGIN", 5))
    except OSError:
        return False
    finally:
        s.close()


def guess64(daemon, n=1500):
    srv = Server(daemon, f"[vault]\nPASS={PW_DIGEST}\n", web_keys=PROXY)
    t = time.monotonic()
    for i in range(n):
        low = ":".join(f"{random.getrandbits(16):x}" for _ in range(4))
        door_login(srv.web, f"2001:db8:1:2:{low}", "wrong")
    rate = n / (time.monotonic() - t)
    ok = door_login(srv.web, "2001:db8:1:2::beef", "pw")
    other = door_login(srv.web, "2001:db8:1:3::1", "pw")
    print(f"guess64: {n} wrong passwords from rotating addresses of 2001:db8:1:2::/64 "
          f"({rate:.0f}/s), then the right one from another of them: "
          f"{'accepted' if ok else 'refused'}; from another /64: "
          f"{'accepted' if other else 'refused'}", flush=True)
    srv.stop()


def guesstable(daemon, sizes=(2000, 24000), channels=600, measured=1000):
    sections = "".join(f"[v{c}]\nPASS={PW_DIGEST}\n" for c in range(channels))
    for size in sizes:
        srv = Server(daemon, sections, general="")

        def source(i):
            return f"127.{10 + i // 62500}.{(i // 250) % 250}.{i % 250 + 1}"

        for i in range(size):
            chat_login(srv.chat, source(i), f"v{i % channels}", "wrong")
        cpu0 = srv.cpu_s()
        for i in range(size, size + measured):
            chat_login(srv.chat, source(i), f"v{i % channels}", "wrong")
        cpu = (srv.cpu_s() - cpu0) / measured
        print(f"guesstable: server CPU per wrong login once {size} addresses guessed: "
              f"{cpu * 1e6:.0f} us", flush=True)
        srv.stop()


def proxyhost(daemon):
    srv = Server(daemon, "[lobby]\n", web_keys=PROXY)
    cases = [("rebound.example", []),
             ("127.0.0.1", ["X-Forwarded-Host: rebound.example"]),
             (f"rebound.example:{srv.web}", ["X-Forwarded-For: 192.0.2.1"]),
             ("rebound.example", ["X-Forwarded-Proto: https", "X-Forwarded-Port: 443"])]
    opened = 0
    for host, extra in cases:
        s = proxied_request(srv.web, door_upgrade_lines(extra), host)
        opened += head_status(s) == 101
        s.close()
    print(f"proxyhost: door upgrades from the trusted proxy with a foreign Host or "
          f"X-Forwarded-Host: {opened} of {len(cases)} opened", flush=True)
    srv.stop()


def proxyshare(daemon, members=300, held=500):
    srv = Server(daemon, "[lobby]\n", general="", web_keys=PROXY)
    with open(os.path.join(srv.root, "big.bin"), "wb") as f:
        f.write(b"b" * (16 << 20))
    for what, header in (("one IPv6 /64", lambda i: [f"X-Forwarded-For: 2001:db8:7:7::{i:x}"]),
                         ("no address forwarded", lambda i: [])):
        socks = [proxied_request(srv.web, door_upgrade_lines(header(i))) for i in range(members)]
        admitted = sum(head_status(s) == 101 for s in socks)
        print(f"proxyshare: door members behind the proxy from {what}: {admitted} of "
              f"{members} admitted", flush=True)
        for s in socks:
            s.close()
    time.sleep(0.5)
    socks = []
    for i in range(held):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", srv.web))
        s.sendall((f"GET /big.bin HTTP/1.0\r\nX-Forwarded-For: 2001:db8:7:7::{i:x}\r\n\r\n"
                   ).encode())
        socks.append(s)
    answered = sum(head_status(s) == 200 for s in socks)
    print(f"proxyshare: unread answers for one IPv6 /64 behind the proxy: {answered} of {held} "
          f"held", flush=True)
    for s in socks:
        s.close()
    time.sleep(0.5)
    socks = [socket.create_connection(("127.0.0.1", srv.web), 5) for _ in range(held)]
    time.sleep(1)
    alive = 0
    for s in socks:
        s.setblocking(False)
        try:
            alive += s.recv(1) != b""
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
        s.close()
    print(f"proxyshare: connections from the proxy that send no head: {alive} of {held} held "
          f"(until HeadTimeout)", flush=True)
    srv.stop()


def emptyfragments(daemon, seconds=10):
    srv = Server(daemon, "[lobby]\n")
    s, _ = door_open(srv.web)
    mask = b"\x01\x02\x03\x04"
    s.sendall(bytes([0x01, 0x80 | 4]) + mask + bytes(b ^ mask[i] for i, b in enumerate(b"CMD:")))
    empty = bytes([0x00, 0x80]) + mask
    burst = empty * 10000
    closed = threading.Event()
    code = []

    def watch():
        s.settimeout(seconds + 5)
        buf = b""
        try:
            while not closed.is_set():
                got = s.recv(65536)
                if not got:
                    break
                buf += got
                at = buf.find(b"\x88\x02")
                if at >= 0 and len(buf) >= at + 4:
                    code.append(struct.unpack(">H", buf[at + 2:at + 4])[0])
        except OSError:
            pass
        closed.set()

    w = threading.Thread(target=watch)
    w.start()
    cpu0, t0, sent = srv.cpu_s(), time.monotonic(), 0
    while not closed.is_set() and time.monotonic() - t0 < seconds:
        try:
            sent += s.send(burst)
        except OSError:
            break
    elapsed = time.monotonic() - t0
    cpu = srv.cpu_s() - cpu0
    closed.set()
    s.close()
    w.join()
    print(f"emptyfragments: closed after {elapsed:.2f} s (close code "
          f"{code[0] if code else None}); {sent // len(empty):,} empty continuation frames "
          f"written by then, socket buffers included; server CPU {cpu:.2f} s "
          f"({100 * cpu / max(elapsed, 0.01):.0f} % of a core)", flush=True)
    srv.stop()


def silent_dns():
    """A UDP socket on port 53 of a loopback address, never read."""
    for _ in range(50):
        addr = f"127.{random.randint(100, 199)}.{random.randint(0, 249)}.{random.randint(1, 250)}"
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            u.bind((addr, 53))
            return u, addr
        except OSError:
            u.close()
    raise RuntimeError("no UDP port 53 on loopback")


def get_from(source, port, timeout=30):
    """Seconds until the whole answer to a GET from source arrived; None on a timeout."""
    t = time.monotonic()
    try:
        with socket.socket() as s:
            s.bind((source, 0))
            s.settimeout(timeout)
            s.connect(("127.0.0.1", port))
            s.sendall(b"GET /small.txt HTTP/1.0\r\n\r\n")
            got = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                got += d
            if not got.startswith(b"HTTP/1.0 200"):
                return None
    except OSError:
        return None
    return time.monotonic() - t


def access_log(srv):
    folder = os.path.join(srv.base, "http_log")
    text = ""
    for name in os.listdir(folder) if os.path.isdir(folder) else ():
        with open(os.path.join(folder, name), encoding="cp932", errors="replace") as f:
            text += f.read()
    return text


def hunglookups(daemon, newcomers=10, hanging=(8, 20, 40)):
    if os.geteuid() != 0:
        print("hunglookups: needs root (a private mount namespace); skipped", flush=True)
        return
    dns, dns_addr = silent_dns()
    etc = tempfile.mkdtemp(prefix="hostile-etc-")
    files = {"resolv.conf": f"nameserver {dns_addr}\noptions timeout:30 attempts:1\n",
             "hosts": "127.0.0.1 localhost\n" +
                      "".join(f"127.0.2.{i} fresh{i}\n"
                              for i in range(1, len(hanging) * newcomers + 1)),
             "nsswitch.conf": "hosts: files dns\n"}
    for name, text in files.items():
        with open(os.path.join(etc, name), "w") as f:
            f.write(text)
    wrapper = ("unshare", "-m", "sh", "-c",
               'for f in resolv.conf hosts nsswitch.conf; do mount --bind "$1/$f" /etc/$f || exit 1;'
               ' done; shift; exec "$@"', "sh", etc)
    srv = Server(daemon, "[lobby]\n", get_host_name=1, wrapper=wrapper)
    hung, fresh = [], iter(range(1, len(hanging) * newcomers + 1))
    for total in hanging:
        while len(hung) < total:
            h = socket.socket()
            h.bind((f"127.0.1.{len(hung) + 1}", 0))
            h.connect(("127.0.0.1", srv.web))
            h.sendall(b"GET /small.txt HTTP/1.0\r\n\r\n")
            hung.append(h)
        time.sleep(0.5)
        waits = [None] * newcomers

        def one(k, source):
            waits[k] = get_from(source, srv.web)

        threads, used = [], []
        for k in range(newcomers):
            used.append(next(fresh))
            threads.append(threading.Thread(target=one, args=(k, f"127.0.2.{used[-1]}")))
            threads[-1].start()
            time.sleep(0.05)
        for t in threads:
            t.join()
        got = sorted(w if w is not None else 30.0 for w in waits)
        named = sum(access_log(srv).count(f"(fresh{n})") for n in used)
        print(f"hunglookups: {total} hosts hang; {newcomers} newcomers from fresh addresses wait "
              f"median={statistics.median(got)*1000:.0f} ms max={got[-1]*1000:.0f} ms, "
              f"{named} of them named", flush=True)
    for h in hung:
        h.close()
    srv.stop()
    dns.close()
    shutil.rmtree(etc, ignore_errors=True)


ATTACKS = {"heldinput": heldinput, "listflood": listflood, "relogin": relogin,
           "httpchat": httpchat, "doorhost": doorhost, "bigdoor": bigdoor,
           "peraddress": peraddress, "guessmany": guessmany, "guess64": guess64,
           "guesstable": guesstable, "proxyhost": proxyhost, "proxyshare": proxyshare}
ATTACKS.update({"emptyfragments": emptyfragments, "hunglookups": hunglookups})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", default="build/morvalend")
    ap.add_argument("attacks", nargs="*", default=list(ATTACKS))
    args = ap.parse_args()
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in args.attacks:
        ATTACKS[name](args.daemon)


if __name__ == "__main__":
    main()
