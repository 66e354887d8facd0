#!/usr/bin/env python3
"""Soak and fault test of morvalend over loopback.

One server in a temp folder carries, for --seconds: chat members talking in
their channels, HTTP clients fetching files and pages, room-log downloads,
connections of random garbage to both ports, slow readers, and clients that
vanish in the middle of a file and of an archive; meanwhile the chat-log
and access-log folders are made read-only and then removed. Beside them run
attackers that try to take the service from the others: slow request heads,
clients that never read big answers or big pages, members that never read
while the room is flooded, connections that never log in, hundreds of
parallel room-log downloads, a password guesser, connections holding
unfinished input that costs far more memory than its bytes, door clients
flooding the channel-list request, members repeating LOGIN for the history
and HTTP posts to the chat port (what a foreign web page can make a
browser send). Their bounds are set
short (ATTACK_LIMITS) so that the run sees them act. Afterwards a
second server under a low descriptor limit is flooded with connections and
must serve again once the flood is gone, and a third, with a low per-address
bound, is flooded from one address while another is served.

Everything is bounded in count and time; every wait has a timeout. The
figures are printed at the end; the exit status is 0 only when every goal
is met (no error seen by a well-behaved client, RSS back within 10% of the
start, no temporary file left, both servers alive and exiting cleanly).

    python3 tests/soak/soak.py --daemon build-soak/morvalend
    python3 tests/soak/soak.py --daemon build/morvalend --quick
"""
import argparse
import asyncio
import io
import json
import multiprocessing as mp
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

LEAD = "xx"  # the two lead bytes every chat value carries
SLOW_ROOM = "slowroom"
SLEEP_ROOM = "sleeproom"  # members that never read, flooded
LOG_ROOM = "logroom"      # members whose keys the parallel downloads use
VAULT = "vault"           # a channel with a password, for the guesser
# The server's limits in the soak: short enough to act within the run.
ATTACK_LIMITS = {"WebSrv": {"HeadTimeout": 10, "SendTimeout": 10},
                 "ChatSrv": {"LoginTimeout": 20, "SlowReader": 5},
                 # Every client here comes from 127.0.0.1: no per-address
                 # bound but on the server that tests it.
                 "General": {"OutputLimit": 64, "InputLimit": 32, "PerAddress": 0}}


# ---- helpers -------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chat_block(*pairs):
    return ("".join(f"{k}:{LEAD}{v}\n" for k, v in pairs) + "\n").encode()


def ws_frame(text, opcode=1):
    """A masked client frame."""
    payload = text.encode() if isinstance(text, str) else text
    mask = os.urandom(4)
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, 0x80 | n])
    elif n < 65536:
        head = bytes([0x80 | opcode, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([0x80 | opcode, 0x80 | 127]) + struct.pack(">Q", n)
    body = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
    return head + mask + body


def upgrade_request(port):
    return (f"GET /chat HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            f"Sec-WebSocket-Version: 13\r\n\r\n").encode()


def room_name(i):
    return f"room{i:02d}"


def member_key(g):
    return f"K{g}"


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    k = min(len(values) - 1, max(0, int(round(p / 100.0 * (len(values) - 1)))))
    return values[k]


class Errors(dict):
    def add(self, kind, n=1):
        self[kind] = self.get(kind, 0) + n


def rst_close(transport_or_sock):
    """Closes with a reset (SO_LINGER 0): the client vanishes."""
    sock = transport_or_sock
    if hasattr(sock, "get_extra_info"):
        sock = sock.get_extra_info("socket")
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


class ConnectTimeout(Exception):
    """The listener did not take the connection in time (SYNs dropped)."""


class AnswerTimeout(Exception):
    """Connected, but the answer did not end in time; says how far it got."""

    def __init__(self, path, data):
        head, sep, body = data.partition(b"\r\n\r\n")
        length = -1
        for line in head.split(b"\r\n")[1:]:
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        if not data:
            where = "nothing received"
        elif not sep:
            where = "head incomplete"
        elif len(body) < length:
            where = "body incomplete"
        else:
            where = "complete but not closed"
        super().__init__(f"{path}: {where}")
        self.where = where


async def http_get(port, path, timeout=30.0, limit=None):
    """One HTTP/1.0 exchange: (status line, headers dict, body)."""
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port), timeout)
    except asyncio.TimeoutError:
        raise ConnectTimeout() from None
    data = b""
    try:
        writer.write(f"GET {path} HTTP/1.0\r\n\r\n".encode())
        deadline = time.monotonic() + timeout
        while limit is None or len(data) < limit:
            left = deadline - time.monotonic()
            if left <= 0:
                raise asyncio.TimeoutError()
            chunk = await asyncio.wait_for(reader.read(65536), left)
            if not chunk:
                break
            data += chunk
    except asyncio.TimeoutError:
        raise AnswerTimeout(path, data) from None
    finally:
        writer.close()
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        headers[name.strip().lower().decode("latin-1")] = value.strip().decode("latin-1")
    return lines[0].decode("latin-1"), headers, body


# ---- the server ------------------------------------------------------------------


class Server:
    def __init__(self, daemon, base, rooms, nofile=None, general=None):
        self.daemon = os.path.abspath(daemon)
        self.base = base
        self.web = free_port()
        self.chat = free_port()
        while self.chat == self.web:
            self.chat = free_port()
        self.tmp = os.path.join(base, "tmp")
        self.chat_log = os.path.join(base, "chat_log")
        self.http_log = os.path.join(base, "http_log")
        root = os.path.join(base, "public_html")
        system = os.path.join(base, "system_html")
        for d in (self.tmp, root, system):
            os.makedirs(d, exist_ok=True)
        self.files = {
            "/small.txt": b"small file for latency\n" * 4,
            "/medium.bin": os.urandom(200 * 1024),
            "/big.bin": os.urandom(1024 * 1024),
        }
        # For the attackers: answers nobody reads, too big to be held long.
        with open(root + "/huge.bin", "wb") as f:
            f.truncate(50 << 20)
        with open(root + "/bigpage.htm", "wb") as f:
            f.write(b"<p>" + b"p" * (10 << 20) + b"</p>\n")
        for path, data in self.files.items():
            with open(root + path, "wb") as f:
                f.write(data)
        with open(os.path.join(root, "page.htm"), "wb") as f:
            f.write(b"<p>###SERVERNAME### ###CHATPORT### ###KEYCODE### ###REQUEST###</p>\n")
        for code in (400, 403, 404, 503):
            with open(os.path.join(system, f"{code}.htm"), "wb") as f:
                f.write(f"<p>{code} ###REQUEST###</p>\n".encode())
        sections = "".join(f"[{room_name(i)}]\nMSG=soak<BR>{room_name(i)}\n" for i in range(rooms))
        sections += f"[{SLOW_ROOM}]\nMSG=slow readers\n"
        sections += f"[{SLEEP_ROOM}]\n[{LOG_ROOM}]\n[{VAULT}]\nPASS={'A' * 24}\n"
        chosen = {k: dict(keys) for k, keys in ATTACK_LIMITS.items()}
        chosen["General"].update(general or {})
        limits = {k: "".join(f"{key}={v}\n" for key, v in keys.items())
                  for k, keys in chosen.items()}
        self.settings = os.path.join(base, "setting.ini")
        with open(self.settings, "w") as f:
            f.write(f"[WebSrv]\nPort={self.web}\nRoot={root}/\nSystem={system}/\n"
                    f"Log={self.http_log}/\n{limits['WebSrv']}"
                    f"[ChatSrv]\nPort={self.chat}\nLog={self.chat_log}/\n{limits['ChatSrv']}"
                    f"[General]\nGetHostName=0\nSrvName=Soak\n{limits['General']}{sections}")
        self.nofile = nofile
        self.proc = None

    def start(self):
        env = dict(os.environ, TMPDIR=self.tmp)
        nofile = self.nofile

        def limit():
            if nofile:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

        self.stderr = open(os.path.join(self.base, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([self.daemon, "--settings", self.settings], cwd=self.base,
                                     env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.stderr,
                                     preexec_fn=limit)
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"morvalend exited with {self.proc.returncode}")
            if self.accepts(self.web) and self.accepts(self.chat):
                return
            time.sleep(0.05)
        raise RuntimeError("morvalend did not start listening")

    @staticmethod
    def accepts(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def rss_kb(self, field="VmRSS"):
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def threads(self):
        return self.rss_kb("Threads")

    def mappings(self):
        """Resident kB per mapping (for --smaps)."""
        out, name = {}, None
        try:
            with open(f"/proc/{self.proc.pid}/smaps") as f:
                for line in f:
                    parts = line.split()
                    if "-" in parts[0] and len(parts) >= 5:
                        name = parts[5] if len(parts) > 5 else "[anon] " + parts[0]
                    elif parts[0] == "Rss:":
                        out[name] = out.get(name, 0) + int(parts[1])
        except OSError:
            pass
        return out

    def open_fds(self):
        try:
            return len(os.listdir(f"/proc/{self.proc.pid}/fd"))
        except OSError:
            return 0

    def open_sockets(self):
        """Sockets only: the listeners, connections and lingering closes."""
        n = 0
        fd_dir = f"/proc/{self.proc.pid}/fd"
        try:
            for fd in os.listdir(fd_dir):
                try:
                    n += os.readlink(f"{fd_dir}/{fd}").startswith("socket:")
                except OSError:
                    pass
        except OSError:
            pass
        return n

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self, timeout=15):
        if not self.alive():
            return self.proc.returncode if self.proc else None
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "killed"

    def temp_files(self):
        return sorted(os.listdir(self.tmp)) if os.path.isdir(self.tmp) else []


# ---- chat members (one process per group) --------------------------------------


class Member(asyncio.Protocol):
    """A well-behaved member: selects its room, logs in, talks, reads all."""

    def __init__(self, group, g, room, stats):
        self.g = g
        self.room = room
        self.stats = stats
        self.state = "srv"
        self.buf = b""
        self.last = b""
        self.pending = {}  # marker -> send time
        self.seq = 0
        self.closing = False
        self.ready = asyncio.get_running_loop().create_future()
        self.transport = None
        self.lost = False

    def connection_made(self, transport):
        self.transport = transport
        transport.write(chat_block(("CMD", "SRV"), ("DAT", self.room)))

    def handshake(self):
        while b"\n\n" in self.buf:
            blk, _, self.buf = self.buf.partition(b"\n\n")
            self.stats["blocks"] += 1
            if self.state == "srv":
                if not blk.startswith(b"CMD:SRV\nRES:OK"):
                    self.fail("chat SRV refused")
                    return
                self.state = "login"
                self.transport.write(chat_block(("CMD", "LOGIN"), ("USER", f"u{self.g}"),
                                                ("KEY", member_key(self.g))))
            elif self.state == "login":
                if not blk.startswith(b"CMD:LOGIN\nRES:OK"):
                    self.fail("chat LOGIN refused")
                    return
                self.state = "talk"
                rest, self.buf = self.buf, b""
                if not self.ready.done():
                    self.ready.set_result(True)
                if rest:
                    self.data_received(rest)
                return

    def data_received(self, data):
        if self.state != "talk":
            self.buf += data
            self.handshake()
            return
        chunk = self.last + data
        self.stats["blocks"] += chunk.count(b"\n\n") - self.last.count(b"\n\n")
        if self.pending:
            now = time.monotonic()
            for marker in list(self.pending):
                if marker in chunk:
                    self.stats["latencies"].append(now - self.pending.pop(marker))
        self.last = chunk[-48:]

    def say(self, text=None):
        self.seq += 1
        marker = f"m{self.g}.{self.seq}"
        self.pending[f"DAT:{marker}\n".encode()] = time.monotonic()
        self.stats["sent"] += 1
        self.transport.write(chat_block(("CMD", "MSG"), ("DAT", marker + (text or ""))))

    def fail(self, kind):
        self.stats["errors"].add(kind)
        if not self.ready.done():
            self.ready.set_result(False)
        self.closing = True
        self.transport.close()

    def connection_lost(self, exc):
        self.lost = True
        if not self.closing:
            self.stats["errors"].add("chat connection closed by the server")
        if not self.ready.done():
            self.ready.set_result(False)


def chat_group(group, first, count, rooms, port, ready_q, start_evt, stop_evt, result_q):
    raise_fd_limit()
    random.seed(group)
    stats = {"blocks": 0, "sent": 0, "latencies": [], "errors": Errors(), "held": 0}

    async def main():
        loop = asyncio.get_running_loop()
        gate = asyncio.Semaphore(8)  # a listen backlog of 5 on the other side
        members = []

        async def join(g):
            m = Member(group, g, room_name(g % rooms), stats)
            async with gate:
                for attempt in range(3):
                    try:
                        await asyncio.wait_for(
                            loop.create_connection(lambda: m, "127.0.0.1", port), 30)
                        break
                    except (OSError, asyncio.TimeoutError):
                        if attempt == 2:
                            stats["errors"].add("chat connect failed")
                            return
                        await asyncio.sleep(0.5)
                try:
                    ok = await asyncio.wait_for(m.ready, 30)
                except asyncio.TimeoutError:
                    stats["errors"].add("chat login timed out")
                    ok = False
            if ok:
                members.append(m)

        await asyncio.gather(*(join(g) for g in range(first, first + count)))
        stats["held"] = len(members)
        ready_q.put((group, len(members)))
        while not start_evt.is_set():
            await asyncio.sleep(0.05)

        async def talk(m):
            await asyncio.sleep(random.uniform(0, 5))
            while not stop_evt.is_set() and not m.lost:
                if not m.pending:
                    m.say()
                elif time.monotonic() - min(m.pending.values()) > 20:
                    stats["errors"].add("chat message not echoed within 20 s")
                    m.pending.clear()
                await asyncio.sleep(random.uniform(2, 8))

        talkers = [asyncio.ensure_future(talk(m)) for m in members]
        while not stop_evt.is_set():
            await asyncio.sleep(0.1)
        await asyncio.gather(*talkers)
        deadline = time.monotonic() + 10
        while any(m.pending for m in members if not m.lost) and time.monotonic() < deadline:
            await asyncio.sleep(0.1)
        for m in members:
            if m.pending and not m.lost:
                stats["errors"].add("chat message not echoed", len(m.pending))
            m.closing = True
            if m.transport:
                m.transport.close()
        await asyncio.sleep(0.2)

    asyncio.run(main())
    result_q.put(("chat", group, stats))


# ---- web clients, room logs and abuse (one process each) -------------------------


def web_clients(n, server_info, start_evt, stop_evt, result_q):
    raise_fd_limit()
    web, chat, files = server_info["web"], server_info["chat"], server_info["files"]
    stats = {"answers": 0, "bytes": 0, "small_latencies": [], "errors": Errors()}
    choices = ["/small.txt"] * 10 + ["/page.htm"] * 4 + ["/medium.bin"] * 4 + ["/big.bin"]

    async def client(i):
        rnd = random.Random(i)
        while not stop_evt.is_set():
            path = rnd.choice(choices)
            t0 = time.monotonic()
            try:
                status, headers, body = await http_get(web, path)
            except AnswerTimeout as e:
                stats["errors"].add(f"http answer timed out, {e}")
                continue
            except (OSError, ConnectTimeout) as e:
                stats["errors"].add(f"http {type(e).__name__}")
                continue
            elapsed = time.monotonic() - t0
            stats["answers"] += 1
            stats["bytes"] += len(body)
            if status != "HTTP/1.0 200 OK":
                stats["errors"].add(f"http {path} {status}")
            elif int(headers.get("content-length", -1)) != len(body):
                stats["errors"].add(f"http {path} length mismatch")
            elif path in files and body != files[path]:
                stats["errors"].add(f"http {path} wrong content")
            elif path == "/page.htm" and (b"###" in body or str(chat).encode() not in body):
                stats["errors"].add("http template not filled")
            elif path == "/small.txt":
                stats["small_latencies"].append(elapsed)
            await asyncio.sleep(rnd.uniform(0.05, 0.3))

    async def main():
        while not start_evt.is_set():
            await asyncio.sleep(0.05)
        await asyncio.gather(*(client(i) for i in range(n)))

    asyncio.run(main())
    result_q.put(("web", 0, stats))


def room_logs(n, rooms, server_info, start_evt, stop_evt, result_q):
    raise_fd_limit()
    web = server_info["web"]
    stats = {"archives": 0, "archive_bytes": 0, "errors": Errors()}

    async def downloader(i):
        rnd = random.Random(100 + i)
        r = (i * 2) % rooms
        g = r  # member r of the first group sits in room r
        while not stop_evt.is_set():
            path = f"/MorvalenLog.zip?room={room_name(r)}&key={member_key(g)}"
            try:
                status, headers, body = await http_get(web, path, timeout=60)
            except (OSError, ConnectTimeout, AnswerTimeout) as e:
                stats["errors"].add(f"room log {type(e).__name__}")
                continue
            if status != "HTTP/1.0 200 OK":
                stats["errors"].add(f"room log {status}")
            else:
                try:
                    z = zipfile.ZipFile(io.BytesIO(body))
                    if z.namelist() != [room_name(r) + ".txt"] or z.testzip() is not None:
                        stats["errors"].add("room log archive content")
                    stats["archives"] += 1
                    stats["archive_bytes"] += len(body)
                except zipfile.BadZipFile:
                    stats["errors"].add("room log not a ZIP")
            await asyncio.sleep(rnd.uniform(0.5, 2))

    async def main():
        while not start_evt.is_set():
            await asyncio.sleep(0.05)
        await asyncio.gather(*(downloader(i) for i in range(n)))

    asyncio.run(main())
    result_q.put(("roomlog", 0, stats))


def abuse(garbage_each, rooms, server_info, start_evt, stop_evt, result_q, seconds):
    """Clients nobody has to be nice to: their failures are not errors."""
    raise_fd_limit()
    web, chat = server_info["web"], server_info["chat"]
    stats = {"garbage": 0, "vanished_file": 0, "vanished_archive": 0, "slow_http": 0,
             "slow_chat_dropped": 0, "slow_chat": 0, "errors": Errors()}
    rnd = random.Random(7)

    def garbage_bytes():
        kind = rnd.randrange(4)
        n = rnd.choice([0, 1, 10, 1000, 70000, 200000])
        data = bytearray(os.urandom(n))
        if kind == 0:  # lines and empty lines all over
            for _ in range(n // 50):
                data[rnd.randrange(len(data))] = 10
        elif kind == 1:  # a plausible start, then noise
            data = bytearray(rnd.choice([b"GET /", b"CMD:xxSRV\nDAT:xx", b"GET /../../"])) + data
        elif kind == 2:  # no line feed at all: one endless line
            data = data.replace(b"\n", b"x")
        return bytes(data) + rnd.choice([b"", b"\n\n", b"\r\n\r\n"])

    async def garbage_one(port):
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 10)
        except (OSError, asyncio.TimeoutError):
            return
        try:
            writer.write(garbage_bytes())
            how = rnd.randrange(3)
            if how == 0:
                await asyncio.wait_for(reader.read(-1), 5)
            elif how == 1:
                await asyncio.sleep(rnd.uniform(0, 0.3))
                rst_close(writer)
            else:
                await asyncio.wait_for(writer.drain(), 5)
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            writer.close()
        stats["garbage"] += 1

    async def garbage(port):
        spacing = seconds * 0.8 / max(1, garbage_each)
        running = []
        for _ in range(garbage_each):
            if stop_evt.is_set():
                break
            running.append(asyncio.ensure_future(garbage_one(port)))
            await asyncio.sleep(spacing)
        await asyncio.wait_for(asyncio.gather(*running), 30)

    async def vanish_mid_file(i):
        await asyncio.sleep(i * seconds / 60)
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", web), 10)
            writer.write(b"GET /big.bin HTTP/1.0\r\n\r\n")
            got = 0
            while got < 64 * 1024:
                chunk = await asyncio.wait_for(reader.read(16384), 10)
                if not chunk:
                    break
                got += len(chunk)
            if i % 2:
                rst_close(writer)
            writer.close()
            stats["vanished_file"] += 1
        except (OSError, asyncio.TimeoutError):
            pass

    async def vanish_mid_archive(i):
        await asyncio.sleep(1 + i * seconds / 30)
        r = i % rooms
        g = rooms + r  # member rooms+r of the first group sits in room r
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", web), 10)
            writer.write(f"GET /MorvalenLog.zip?room={room_name(r)}&key={member_key(g)}"
                         " HTTP/1.0\r\n\r\n".encode())
            await asyncio.sleep(rnd.choice([0, 0.005, 0.05]))
            if i % 2:
                rst_close(writer)
            writer.close()
            stats["vanished_archive"] += 1
        except (OSError, asyncio.TimeoutError):
            pass

    async def slow_http(i):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setblocking(False)
        loop = asyncio.get_running_loop()
        try:
            await asyncio.wait_for(loop.sock_connect(s, ("127.0.0.1", web)), 10)
            await loop.sock_sendall(s, b"GET /big.bin HTTP/1.0\r\n\r\n")
            end = time.monotonic() + min(10, seconds / 3)
            while time.monotonic() < end:
                await asyncio.sleep(0.1)
                try:
                    if not s.recv(4096):
                        break
                except BlockingIOError:
                    pass
            stats["slow_http"] += 1
        except (OSError, asyncio.TimeoutError):
            pass
        finally:
            s.close()

    async def slow_chat():
        """Members who stop reading while a talker floods their room."""
        loop = asyncio.get_running_loop()
        readers = []
        for i in range(5):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setblocking(False)
            try:
                await asyncio.wait_for(loop.sock_connect(s, ("127.0.0.1", chat)), 10)
                await loop.sock_sendall(s, chat_block(("CMD", "SRV"), ("DAT", SLOW_ROOM)) +
                                        chat_block(("CMD", "LOGIN"), ("USER", f"slow{i}"),
                                                   ("KEY", f"S{i}")))
                readers.append(s)
            except (OSError, asyncio.TimeoutError):
                s.close()
        stats["slow_chat"] = len(readers)
        talker = Member(99, 10**6, SLOW_ROOM, {"blocks": 0, "sent": 0, "latencies": [],
                                                "errors": stats["errors"]})
        try:
            await asyncio.wait_for(loop.create_connection(lambda: talker, "127.0.0.1", chat), 10)
            await asyncio.wait_for(talker.ready, 10)
            # 12 MB for each reader that does not read, in messages small
            # enough that the room's history of 20 stays small.
            text = "y" * 6000
            for _ in range(2000):
                if stop_evt.is_set():
                    break
                talker.say(text)
                talker.pending.clear()
                await asyncio.sleep(0.01)
        except (OSError, asyncio.TimeoutError):
            stats["errors"].add("slow room talker failed")
        await asyncio.sleep(1)
        for s in readers:
            # Dropped by the server: after what was queued comes the end.
            s.setblocking(True)
            s.settimeout(10)
            try:
                while s.recv(1 << 20):
                    pass
                stats["slow_chat_dropped"] += 1
            except (OSError, socket.timeout):
                pass
            s.close()
        talker.closing = True
        if talker.transport:
            talker.transport.close()

    async def main():
        while not start_evt.is_set():
            await asyncio.sleep(0.05)
        jobs = [garbage(web), garbage(chat), slow_chat()]
        jobs += [vanish_mid_file(i) for i in range(40)]
        jobs += [vanish_mid_archive(i) for i in range(20)]
        jobs += [slow_http(i) for i in range(10)]
        await asyncio.gather(*jobs)
        await asyncio.sleep(1)

    asyncio.run(main())
    result_q.put(("abuse", 0, stats))


# ---- attackers: peers that try to take the service from the others ----------------


def attackers(scale, server_info, start_evt, stop_evt, result_q, seconds):
    """Each kind holds what it can; at the end the sockets the server still
    keeps open for them are counted (the goal is none)."""
    raise_fd_limit()
    web, chat = server_info["web"], server_info["chat"]
    n = lambda k: max(1, int(k * scale))
    st = {"slow_heads": n(200), "big_idle": n(20), "page_idle": n(50), "sleepers": n(200),
          "unlogged": n(100), "downloads": n(300), "downloads_ok": 0, "downloads_failed": Errors(),
          "guesses": 0, "guesses_accepted": 0, "held_at_end": {}, "queued_at_end": {},
          "held_input": n(50), "held_input_rss_growth_kb": 0, "list_flooders": n(50),
          "list_bytes": 0, "relogins": n(10), "relogin_bytes": 0, "http_posts": 0,
          "http_answered": 0, "errors": Errors()}
    held = []  # (kind, socket)
    t_start = None

    def raw(port, rcvbuf=None):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.setblocking(False)
        return s

    async def connect(s, port):
        await asyncio.wait_for(asyncio.get_running_loop().sock_connect(s, ("127.0.0.1", port)), 10)

    async def open_held(kind, port, first=b"", rcvbuf=None):
        s = raw(port, rcvbuf)
        try:
            await connect(s, port)
            if first:
                await asyncio.get_running_loop().sock_sendall(s, first)
            held.append((kind, s))
            return s
        except (OSError, asyncio.TimeoutError):
            s.close()
            return None

    async def slow_heads():
        socks = [await open_held("slow head", web, b"GET /small.txt HTTP/1.0\r\nX-Slow: ")
                 for _ in range(st["slow_heads"])]
        # A byte every 3 s, for as long as the server listens.
        while not done.is_set():
            for s in socks:
                if s is not None:
                    try:
                        s.send(b"x")
                    except OSError:
                        pass
            try:
                await asyncio.wait_for(done.wait(), 3)
            except asyncio.TimeoutError:
                pass

    async def idle_answers():
        for _ in range(st["big_idle"]):
            await open_held("non-reader of a 50 MiB file", web, b"GET /huge.bin HTTP/1.0\r\n\r\n", 4096)
        for _ in range(st["page_idle"]):
            await open_held("non-reader of a 10 MiB page", web, b"GET /bigpage.htm HTTP/1.0\r\n\r\n",
                            4096)

    async def unlogged():
        for i in range(st["unlogged"]):
            await open_held("never logged in", chat,
                            chat_block(("CMD", "SRV"), ("DAT", SLEEP_ROOM)) if i % 2 else b"")

    async def sleepers():
        for i in range(st["sleepers"]):
            await open_held("member that never reads", chat,
                            chat_block(("CMD", "SRV"), ("DAT", SLEEP_ROOM)) +
                            chat_block(("CMD", "LOGIN"), ("USER", f"z{i}")), 4096)
        talker = Member(98, 10**6 + 1, SLEEP_ROOM, {"blocks": 0, "sent": 0, "latencies": [],
                                                    "errors": st["errors"]})
        loop = asyncio.get_running_loop()
        try:
            await asyncio.wait_for(loop.create_connection(lambda: talker, "127.0.0.1", chat), 10)
            await asyncio.wait_for(talker.ready, 10)
            for _ in range(100):  # 6 MB for every member of the room
                talker.say("z" * 60000)
                talker.pending.clear()
                await asyncio.sleep(0.05)
            await asyncio.wait_for(done.wait(), seconds + 60)
        except (OSError, asyncio.TimeoutError):
            st["errors"].add("sleep room talker failed")
        talker.closing = True
        if talker.transport:
            talker.transport.close()

    async def downloads():
        # Members whose keys the downloads use; they log in and wait.
        loop = asyncio.get_running_loop()
        members = []
        for i in range(st["downloads"]):
            s = raw(chat)
            try:
                await connect(s, chat)
                await loop.sock_sendall(s, chat_block(("CMD", "SRV"), ("DAT", LOG_ROOM)) +
                                        chat_block(("CMD", "LOGIN"), ("USER", f"l{i}"),
                                                   ("KEY", f"L{i}")) +
                                        (chat_block(("CMD", "MSG"), ("DAT", "x" * 2000))
                                         if i < 20 else b""))
                members.append(s)
            except (OSError, asyncio.TimeoutError):
                s.close()
        await asyncio.sleep(seconds / 3)

        async def one(i):
            try:
                status, _, body = await http_get(web, f"/MorvalenLog.zip?room={LOG_ROOM}&key=L{i}",
                                                 timeout=90)
            except (OSError, ConnectTimeout, AnswerTimeout) as e:
                st["downloads_failed"].add(type(e).__name__)
                return
            try:
                if status == "HTTP/1.0 200 OK" and zipfile.ZipFile(io.BytesIO(body)).testzip() is None:
                    st["downloads_ok"] += 1
                    return
            except zipfile.BadZipFile:
                pass
            st["downloads_failed"].add(status)

        await asyncio.gather(*(one(i) for i in range(len(members))))
        await done.wait()
        for s in members:
            s.close()

    def rss_kb():
        try:
            with open(f"/proc/{server_info['pid']}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    async def held_input():
        # Each costs the server many times what it sends: a map node per key.
        keys = b"".join(b"k%06d:\n" % i for i in range(116000))  # 1 MiB, never ended
        head = b"GET / HTTP/1.0\r\n" + b"".join(b"h%06d:\r\n" % i for i in range(116000))
        frame = ws_frame("CMD:" + "a" * ((1 << 20) - 16))[:-1]  # one byte short
        before = rss_kb()
        for i in range(st["held_input"]):
            await open_held("held input: block of short keys", chat, keys)
            if i % 2 == 0:
                await open_held("held input: head of short lines", web, head)
            if i % 2 == 1:
                await open_held("held input: door frame one byte short", web,
                                upgrade_request(web) + frame)
        await asyncio.sleep(1)
        st["held_input_rss_growth_kb"] = rss_kb() - before

    async def flood(port, first, again, key):
        """Sends first, then again as fast as the server takes it, never
        reading; comes back when closed."""
        loop = asyncio.get_running_loop()
        while not stop_evt.is_set():
            s = raw(port)
            try:
                await connect(s, port)
                await loop.sock_sendall(s, first)
                while not stop_evt.is_set():
                    await asyncio.wait_for(loop.sock_sendall(s, again), 2)
                    st[key] += len(again)
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.05)
            finally:
                s.close()

    async def list_flood():
        batch = ws_frame("CMD:LIST\n") * 64
        await asyncio.gather(*(flood(web, upgrade_request(web), batch, "list_bytes")
                               for _ in range(st["list_flooders"])))

    async def relogins():
        again = chat_block(("CMD", "LOGIN"), ("USER", "again")) * 16
        await asyncio.gather(*(flood(chat, chat_block(("CMD", "SRV"), ("DAT", SLEEP_ROOM)), again,
                                     "relogin_bytes") for _ in range(st["relogins"])))

    async def http_posts():
        # What a foreign page's text/plain fetch makes a browser send.
        body = (chat_block(("CMD", "SRV"), ("DAT", room_name(0))) +
                chat_block(("CMD", "LOGIN"), ("USER", "intruder")) +
                chat_block(("CMD", "MSG"), ("DAT", "from a foreign page")))
        post = (f"POST / HTTP/1.1\r\nHost: 127.0.0.1:{chat}\r\nOrigin: http://evil.example\r\n"
                f"Content-Type: text/plain\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
        while not stop_evt.is_set():
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", chat), 10)
                writer.write(post)
                st["http_posts"] += 1
                try:
                    if await asyncio.wait_for(reader.read(4096), 2):
                        st["http_answered"] += 1
                except (OSError, asyncio.TimeoutError):
                    pass
                writer.close()
            except (OSError, asyncio.TimeoutError):
                pass
            await asyncio.sleep(0.2)

    async def guesser():
        i = 0
        while not stop_evt.is_set():
            i += 1
            try:
                reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", chat), 10)
                writer.write(chat_block(("CMD", "SRV"), ("DAT", VAULT)) +
                             chat_block(("CMD", "LOGIN"), ("USER", "guess"), ("PASS", f"p{i}")))
                data = b""
                while data.count(b"\n\n") < 2:
                    chunk = await asyncio.wait_for(reader.read(4096), 10)
                    if not chunk:
                        break
                    data += chunk
                writer.close()
                st["guesses"] += 1
                if b"CMD:LOGIN\nRES:OK" in data:
                    st["guesses_accepted"] += 1
            except (OSError, asyncio.TimeoutError):
                await asyncio.sleep(0.1)

    def server_sockets():
        """Socket inodes the server has descriptors for, and the inode of each
        connection to its ports by the client's port (0: not accepted yet)."""
        pid = server_info["pid"]
        mine = set()
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                mine.add(link[8:-1])
        by_peer = {}
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                parts = line.split()
                lport = int(parts[1].split(":")[1], 16)
                rport = int(parts[2].split(":")[1], 16)
                if lport in (web, chat):
                    by_peer[rport] = parts[9]
        return mine, by_peer

    def still_open(s):
        """Drains what the kernels hold; True when the server keeps it open."""
        got = 0
        try:
            while got < (8 << 20):
                chunk = s.recv(1 << 20)
                if not chunk:
                    return False
                got += len(chunk)
            return True
        except BlockingIOError:
            return True
        except OSError:
            return False

    async def main():
        nonlocal t_start
        while not start_evt.is_set():
            await asyncio.sleep(0.05)
        t_start = time.monotonic()
        jobs = [asyncio.ensure_future(j()) for j in
                (slow_heads, idle_answers, unlogged, sleepers, downloads, guesser, held_input,
                 list_flood, relogins, http_posts)]
        while not stop_evt.is_set():
            await asyncio.sleep(0.1)
        # Every bound has had its time (and a few seconds) before the count.
        # (A connection may have waited in the listen queue for a while.)
        longest = max(v for keys in ATTACK_LIMITS.values() for k, v in keys.items()
                      if k.endswith("Timeout") or k == "SlowReader")
        while time.monotonic() < t_start + longest + 15:
            await asyncio.sleep(0.2)
        # Held means a descriptor in the server. A connection the client
        # thinks open may still wait in the listen queue (the kernel drops
        # handshakes when it is full), or be closed already with its last
        # bytes still on the way; neither costs the server a descriptor.
        mine, by_peer = server_sockets()
        for kind, s in held:
            if not still_open(s):
                continue
            try:
                port = s.getsockname()[1]
            except OSError:
                continue
            if by_peer.get(port, "0") in mine:
                st["held_at_end"][kind] = st["held_at_end"].get(kind, 0) + 1
            else:
                st["queued_at_end"][kind] = st["queued_at_end"].get(kind, 0) + 1
        done.set()
        await asyncio.wait_for(asyncio.gather(*jobs, return_exceptions=True), 60)
        for _, s in held:
            s.close()

    done = None

    async def run():
        nonlocal done
        done = asyncio.Event()
        await main()

    asyncio.run(run())
    result_q.put(("attack", 0, st))


# ---- the per-address flood -------------------------------------------------------

def per_address_flood(daemon, base, limit=16, per_port=100):
    """One address (127.0.0.2) opens per_port connections to each port of a
    server bound to limit per address; another (127.0.0.1) is served."""
    server = Server(daemon, base, rooms=1, general={"PerAddress": limit})
    server.start()
    result = {"limit": limit, "flood": per_port * 2}
    socks = []
    for i in range(per_port):
        for port, first in ((server.chat, chat_block(("CMD", "SRV"), ("DAT", room_name(0))) +
                             chat_block(("CMD", "LOGIN"), ("USER", f"p{i}"))),
                            (server.web, b"GET /small.txt HTTP/1.0\r\n")):
            s = socket.socket()
            try:
                s.bind(("127.0.0.2", 0))
                s.settimeout(5)
                s.connect(("127.0.0.1", port))
                s.sendall(first)
                socks.append(s)
            except OSError:
                s.close()
    time.sleep(1)
    kept = 0
    for s in socks:
        s.setblocking(False)
        try:
            kept += 1 if s.recv(65536) else 0
        except BlockingIOError:
            kept += 1
        except OSError:
            pass
    result["kept"] = kept

    result["other_served"] = serves_both(server, room_name(0), "other")
    for s in socks:
        s.close()
    result["alive"] = server.alive()
    result["exit"] = server.stop()
    return result


# ---- the descriptor flood ------------------------------------------------------------


async def history_bytes(port, room, name):
    """The bytes of the history a newcomer to room is given at LOGIN."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
    try:
        writer.write(chat_block(("CMD", "SRV"), ("DAT", room)) +
                     chat_block(("CMD", "LOGIN"), ("USER", name), ("KEY", "F")))
        data = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            start = data.find(b"CMD:LOGIN\n")
            if start >= 0 and data.find(b"\n\n", start) >= 0:
                block = data[start:data.find(b"\n\n", start)]
                return sum(len(line) for line in block.split(b"\n") if line.startswith(b"DAT"))
            chunk = await asyncio.wait_for(reader.read(1 << 20), 10)
            if not chunk:
                break
            data += chunk
        return 0
    finally:
        writer.close()


async def chat_round_trip(port, room, name):
    """SRV, LOGIN and one message that comes back; True when all worked."""
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 10)
    try:
        writer.write(chat_block(("CMD", "SRV"), ("DAT", room)) +
                     chat_block(("CMD", "LOGIN"), ("USER", name), ("KEY", "F")) +
                     chat_block(("CMD", "MSG"), ("DAT", "after-flood")))
        data = b""
        deadline = time.monotonic() + 10
        while b"DAT:after-flood\n" not in data and time.monotonic() < deadline:
            chunk = await asyncio.wait_for(reader.read(65536), 10)
            if not chunk:
                break
            data += chunk
        return b"DAT:after-flood\n" in data
    finally:
        writer.close()


def serves_both(server, room, name):
    """A small file comes and a chat message makes its round trip."""
    async def both():
        status, _, _ = await http_get(server.web, "/small.txt", timeout=10)
        return status == "HTTP/1.0 200 OK" and await chat_round_trip(server.chat, room, name)
    try:
        return asyncio.run(both())
    except (OSError, asyncio.TimeoutError, ConnectTimeout, AnswerTimeout):
        return False


def descriptor_flood(daemon, base, nofile, per_port):
    server = Server(daemon, base, rooms=1, nofile=nofile)
    server.start()
    result = {"nofile": nofile, "flood": per_port * 2}
    socks = []
    for port in (server.web, server.chat):
        for _ in range(per_port):
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect_ex(("127.0.0.1", port))
            except OSError:
                pass
            socks.append(s)
    time.sleep(0.5)
    cpu0 = server.cpu_seconds()
    time.sleep(3)
    result["cpu_during_flood"] = round((server.cpu_seconds() - cpu0) / 3, 2)
    result["fds_during_flood"] = server.open_fds()
    for s in socks:
        s.close()
    time.sleep(3)  # lingering closes end within two seconds

    async def after():
        status, _, body = await http_get(server.web, "/small.txt", timeout=10)
        chat_ok = await chat_round_trip(server.chat, room_name(0), "flood")
        return status == "HTTP/1.0 200 OK" and body == server.files["/small.txt"], chat_ok

    try:
        result["web_after"], result["chat_after"] = asyncio.run(after())
    except (OSError, asyncio.TimeoutError, ConnectTimeout, AnswerTimeout):
        result["web_after"] = result["chat_after"] = False
    result["alive"] = server.alive()
    result["exit"] = server.stop()
    return result


def warm_up(server):
    """One of each kind of answer, so that what the server loads once (the
    content-type table, the code page converter, libraries' pages) is part
    of the starting figure and not of the growth."""

    async def once():
        for path in ("/small.txt", "/page.htm", "/medium.bin", "/missing"):
            await http_get(server.web, path, timeout=10)
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", server.chat), 10)
        writer.write(chat_block(("CMD", "SRV"), ("DAT", room_name(0))) +
                     chat_block(("CMD", "LOGIN"), ("USER", "warm"), ("KEY", "W")) +
                     chat_block(("CMD", "MSG"), ("DAT", "warm-up")))
        data = b""
        while b"DAT:warm-up\n" not in data:
            chunk = await asyncio.wait_for(reader.read(65536), 10)
            if not chunk:
                break
            data += chunk
        await http_get(server.web, f"/MorvalenLog.zip?room={room_name(0)}&key=W", timeout=30)
        writer.close()

    asyncio.run(once())
    time.sleep(2.5)  # the lingering closes end


# ---- the run --------------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--members", type=int, default=2000)
    ap.add_argument("--rooms", type=int, default=20)
    ap.add_argument("--groups", type=int, default=4, help="chat client processes")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--http", type=int, default=100)
    ap.add_argument("--roomlogs", type=int, default=10)
    ap.add_argument("--garbage", type=int, default=500, help="garbage connections per port")
    ap.add_argument("--nofile", type=int, default=64, help="descriptor limit of the flood server")
    ap.add_argument("--attack", type=float, default=1.0,
                    help="scale of the attackers (0 for none)")
    ap.add_argument("--rss-goal", type=float, default=10,
                    help="percent above the start the idle RSS may stay")
    ap.add_argument("--quick", action="store_true", help="a small run for trying the script")
    ap.add_argument("--no-flood", action="store_true",
                    help="skip the descriptor flood (UBSan's vptr check cannot run out of "
                         "descriptors: its runtime needs a pipe to probe memory)")
    ap.add_argument("--keep", action="store_true", help="keep the temp folder")
    ap.add_argument("--smaps", action="store_true", help="print which mappings grew")
    ap.add_argument("--hold", type=float, default=0, help="keep the idle server for inspection")
    args = ap.parse_args()
    if args.quick:
        args.members, args.seconds, args.http, args.garbage = 200, 15, 20, 50
        args.attack = min(args.attack, 0.25)
    raise_fd_limit()
    need = args.members + args.http + 200
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < need // args.groups + 500:
        sys.exit(f"soak: the descriptor limit is too low for {args.members} members")

    base = tempfile.mkdtemp(prefix="morvalen-soak.")
    server = Server(args.daemon, os.path.join(base, "main"), args.rooms)
    server.start()
    warm_up(server)
    time.sleep(1)
    report = {"rss_before_kb": server.rss_kb(), "sockets_before": server.open_sockets(),
              "anon_before_kb": server.rss_kb("RssAnon"), "file_before_kb": server.rss_kb("RssFile")}
    maps_before = server.mappings()
    info = {"web": server.web, "chat": server.chat, "files": server.files, "pid": server.proc.pid}

    samples = {"rss_peak_kb": 0, "sockets_peak": 0, "threads_peak": 0}
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            samples["rss_peak_kb"] = max(samples["rss_peak_kb"], server.rss_kb())
            samples["sockets_peak"] = max(samples["sockets_peak"], server.open_sockets())
            samples["threads_peak"] = max(samples["threads_peak"], server.threads())
            sampling.wait(0.1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()

    ctx = mp.get_context("fork")
    ready_q, result_q = ctx.Queue(), ctx.Queue()
    start_evt, stop_evt = ctx.Event(), ctx.Event()
    procs = []
    per = args.members // args.groups
    for group in range(args.groups):
        count = per if group < args.groups - 1 else args.members - per * group
        procs.append(ctx.Process(target=chat_group, args=(
            group, group * per, count, args.rooms, server.chat, ready_q, start_evt, stop_evt,
            result_q)))
    procs.append(ctx.Process(target=web_clients, args=(args.http, info, start_evt, stop_evt,
                                                       result_q)))
    procs.append(ctx.Process(target=room_logs, args=(args.roomlogs, args.rooms, info, start_evt,
                                                     stop_evt, result_q)))
    procs.append(ctx.Process(target=abuse, args=(args.garbage, args.rooms, info, start_evt,
                                                 stop_evt, result_q, args.seconds)))
    if args.attack > 0:
        procs.append(ctx.Process(target=attackers, args=(args.attack, info, start_evt, stop_evt,
                                                         result_q, args.seconds)))
    for p in procs:
        p.start()

    t_ramp = time.monotonic()
    held = 0
    for _ in range(args.groups):
        try:
            held += ready_q.get(timeout=300)[1]
        except Exception:
            break
    report["ramp_s"] = round(time.monotonic() - t_ramp, 1)
    report["members_logged_in"] = held
    report["rss_loaded_kb"] = server.rss_kb()

    # The load, with the log folders failing under it.
    start_evt.set()
    t0 = time.monotonic()
    faults = []
    while time.monotonic() - t0 < args.seconds:
        elapsed = time.monotonic() - t0
        if not faults and elapsed > args.seconds / 3:
            for d in (server.chat_log, server.http_log):
                os.chmod(d, 0o555)
            faults.append("read-only")
        elif len(faults) == 1 and elapsed > args.seconds * 2 / 3:
            for d in (server.chat_log, server.http_log):
                os.chmod(d, 0o755)
                shutil.rmtree(d)
            faults.append("removed")
        time.sleep(0.2)
    report["alive_during_load"] = server.alive()
    stop_evt.set()

    results = []
    for _ in procs:
        try:
            results.append(result_q.get(timeout=180))
        except Exception:
            break
    for p in procs:
        p.join(30)
        if p.is_alive():
            p.kill()

    # Idle again: connections gone, lingering closes over, memory back.
    deadline = time.monotonic() + 20
    while server.open_sockets() > report["sockets_before"] and time.monotonic() < deadline:
        time.sleep(0.25)
    time.sleep(2)
    sampling.set()
    sampler.join()
    report["sockets_after"] = server.open_sockets()
    report["rss_after_kb"] = server.rss_kb()
    report["anon_after_kb"] = server.rss_kb("RssAnon")
    report["file_after_kb"] = server.rss_kb("RssFile")
    if args.smaps:
        maps_after = server.mappings()
        for name in sorted(set(maps_before) | set(maps_after)):
            grew = maps_after.get(name, 0) - maps_before.get(name, 0)
            if grew:
                print(f"smaps {grew:+8d} kB  {name}", file=sys.stderr)
    report.update(samples)

    async def histories():
        rooms = [room_name(i) for i in range(args.rooms)] + [SLOW_ROOM, SLEEP_ROOM, LOG_ROOM]
        return sum([await history_bytes(server.chat, r, "counter") for r in rooms])
    try:
        report["history_kb"] = asyncio.run(histories()) // 1024
    except (OSError, asyncio.TimeoutError):
        report["history_kb"] = 0

    report["serves_after"] = serves_both(server, room_name(1), "late")
    if args.hold:
        print(f"soak: idle server pid {server.proc.pid}, held for {args.hold:.0f} s", file=sys.stderr)
        time.sleep(args.hold)
    report["temp_files_left"] = server.temp_files()
    report["alive_after"] = server.alive()
    report["exit"] = server.stop()
    report["temp_files_after_exit"] = server.temp_files()

    if args.no_flood:
        flood = {"nofile": args.nofile, "flood": 0, "cpu_during_flood": 0,
                 "fds_during_flood": 0, "web_after": True, "chat_after": True, "exit": 0}
    else:
        flood = descriptor_flood(args.daemon, os.path.join(base, "flood"), args.nofile,
                                 per_port=4 * args.nofile)
    per_address = per_address_flood(args.daemon, os.path.join(base, "peraddress"))
    if not args.keep:
        shutil.rmtree(base, ignore_errors=True)

    # ---- figures ----
    chat = {"blocks": 0, "sent": 0, "latencies": [], "errors": Errors(), "held": 0}
    web = {"answers": 0, "bytes": 0, "small_latencies": [], "errors": Errors()}
    roomlog = {"archives": 0, "archive_bytes": 0, "errors": Errors()}
    abuse_stats = {}
    attack = {}
    for kind, _, st in results:
        if kind == "chat":
            for k in ("blocks", "sent", "held"):
                chat[k] += st[k]
            chat["latencies"] += st["latencies"]
            for e, n in st["errors"].items():
                chat["errors"].add(e, n)
        elif kind == "web":
            web = st
        elif kind == "roomlog":
            roomlog = st
        elif kind == "attack":
            attack = st
        else:
            abuse_stats = st
    errors = Errors()
    for part in (chat, web, roomlog):
        for e, n in part["errors"].items():
            errors.add(e, n)
    abuse_errors = abuse_stats.get("errors", {})
    for e, n in abuse_errors.items():
        if e.startswith("chat") or e.startswith("slow room"):
            errors.add(e, n)  # the slow room's talker reads everything: it counts
    for e, n in attack.get("errors", {}).items():
        errors.add(e, n)  # the sleep room's talker reads everything too
    pool = min(8, os.cpu_count() or 1)
    output_limit_kb = ATTACK_LIMITS["General"]["OutputLimit"] * 1024
    input_limit_kb = ATTACK_LIMITS["General"]["InputLimit"] * 1024
    attack_held = sum(attack.get("held_at_end", {}).values())

    rss0, rss_peak, rss1 = report["rss_before_kb"], report["rss_peak_kb"], report["rss_after_kb"]
    # Every room keeps its last 19 messages (the sleep room's are 60 kB
    # each): what newcomers are given at the end is memory the server must
    # hold.
    history_kb = report["history_kb"]
    goals = {
        "no errors seen by well-behaved clients": not errors,
        "all members logged in": held == args.members,
        f"RSS back within {args.rss_goal:g}% of the start"
        + (f" (+{history_kb} kB of history)" if history_kb else ""):
            rss1 <= rss0 * (1 + args.rss_goal / 100) + history_kb,
        "no temporary files left": not report["temp_files_left"]
        and not report["temp_files_after_exit"],
        "server alive throughout and serving after": report["alive_during_load"]
        and report["alive_after"] and report["serves_after"],
        "clean exit": report["exit"] == 0,
        # Members that never read are bounded by memory, not by time: those
        # below the queue bound may stay, as any logged-in member may.
        "attackers bounded by time hold no descriptors at the end":
            attack_held - attack.get("held_at_end", {}).get("member that never reads", 0) == 0,
        f"threads at most 1 + the pool of {pool}": samples["threads_peak"] <= 1 + pool,
        "peak RSS under the output and input bounds plus the load and 16 MB":
            rss_peak <= report["rss_loaded_kb"] + output_limit_kb + input_limit_kb + 16 * 1024,
        "no password guess accepted": not attack or attack["guesses_accepted"] == 0,
        "flood server serves again and exits cleanly": flood["web_after"]
        and flood["chat_after"] and flood["exit"] == 0,
        "HTTP posts to the chat port never answered": attack.get("http_answered", 0) == 0,
        "one address holds at most its share, another is served":
            per_address["kept"] <= 2 * per_address["limit"] and per_address["other_served"]
            and per_address["exit"] == 0,
    }

    def ms(v):
        return f"{v * 1000:.1f} ms"

    print(f"""
Morvalen soak: {args.members} members in {args.rooms} channels for {args.seconds:.0f} s,
{args.http} HTTP clients, {args.roomlogs} room-log downloaders, {args.garbage} garbage
connections per port; log folders read-only at {args.seconds / 3:.0f} s, removed at {args.seconds * 2 / 3:.0f} s.

connections held         {samples['sockets_peak'] - report['sockets_before']} at peak ({held} members logged in, ramp {report['ramp_s']} s; {report['sockets_after'] - report['sockets_before']} left after)
chat                     {chat['sent']} messages sent, {chat['blocks']} blocks delivered
web                      {web['answers']} answers delivered ({web['bytes'] / 1e6:.0f} MB)
room logs                {roomlog['archives']} archives delivered ({roomlog['archive_bytes'] / 1e3:.0f} kB)
abuse                    {abuse_stats.get('garbage', 0)} garbage connections, {abuse_stats.get('vanished_file', 0)} vanished mid-file, {abuse_stats.get('vanished_archive', 0)} mid-archive,
                         {abuse_stats.get('slow_http', 0)} slow HTTP readers, {abuse_stats.get('slow_chat_dropped', 0)}/{abuse_stats.get('slow_chat', 0)} slow chat readers dropped
attackers                {attack.get('slow_heads', 0)} slow heads, {attack.get('big_idle', 0)} + {attack.get('page_idle', 0)} non-readers of a 50 MiB file and a 10 MiB page,
                         {attack.get('sleepers', 0)} members that never read (100 messages of 60 kB), {attack.get('unlogged', 0)} never logged in,
                         {attack.get('downloads_ok', 0)}/{attack.get('downloads', 0)} parallel room logs delivered {json.dumps(attack.get('downloads_failed')) if attack.get('downloads_failed') else ''},
                         {attack.get('guesses', 0)} password guesses ({attack.get('guesses_accepted', 0)} accepted); limits {json.dumps(ATTACK_LIMITS)}
                         {attack.get('held_input', 0)} holding unfinished input (RSS {attack.get('held_input_rss_growth_kb', 0):+d} kB; input bound {ATTACK_LIMITS['General']['InputLimit']} MiB),
                         {attack.get('list_flooders', 0)} door list flooders ({attack.get('list_bytes', 0) / 1e6:.0f} MB of requests), {attack.get('relogins', 0)} repeating LOGIN ({attack.get('relogin_bytes', 0) / 1e6:.1f} MB),
                         {attack.get('http_posts', 0)} HTTP posts to the chat port ({attack.get('http_answered', 0)} answered)
held by attackers at end {attack_held} descriptors {json.dumps(attack.get('held_at_end')) if attack.get('held_at_end') else ''}; open on the client side only: {sum(attack.get('queued_at_end', {}).values())} {json.dumps(attack.get('queued_at_end')) if attack.get('queued_at_end') else ''}
threads at peak          {samples['threads_peak']} (main + a room-log pool of at most {pool})
errors (well-behaved)    {sum(errors.values())} {json.dumps(errors) if errors else ''}
server RSS               {rss0} kB before, {report['rss_loaded_kb']} kB loaded, {rss_peak} kB peak (output bound {output_limit_kb} kB, input bound {input_limit_kb} kB), {rss1} kB after ({(rss1 - rss0) * 100 / max(1, rss0):+.1f}%)
                         (anonymous {report['anon_before_kb']} -> {report['anon_after_kb']} kB, file-backed {report['file_before_kb']} -> {report['file_after_kb']} kB;
                         history given to newcomers at the end {report['history_kb']} kB)
temporary files left     {len(report['temp_files_left'])} while running, {len(report['temp_files_after_exit'])} after exit
p99 small file           {ms(percentile(web['small_latencies'], 99))} (p50 {ms(percentile(web['small_latencies'], 50))}, {len(web['small_latencies'])} requests)
p99 chat message         {ms(percentile(chat['latencies'], 99))} (p50 {ms(percentile(chat['latencies'], 50))}, {len(chat['latencies'])} messages)
descriptor flood         {flood['flood']} connections at ulimit -n {flood['nofile']}: {flood['fds_during_flood']} descriptors held, CPU {flood['cpu_during_flood'] * 100:.0f}% while flooded,
                         serves again: web {flood['web_after']}, chat {flood['chat_after']}; exit {flood['exit']}
per-address flood        {per_address['flood']} connections from 127.0.0.2 at PerAddress={per_address['limit']}: {per_address['kept']} kept; 127.0.0.1 served: {per_address['other_served']}; exit {per_address['exit']}
exit status              {report['exit']}
""")
    for goal, ok in goals.items():
        print(f"  {'ok  ' if ok else 'FAIL'} {goal}")
    sys.exit(0 if all(goals.values()) else 1)


if __name__ == "__main__":
    main()
