#!/usr/bin/python3
"""Metrics and health as a scraper and a monitor see them: `morvalenctl
metrics` and the listener's /metrics parse with Debian's prometheus_client
parser and count what a member, a message and a cross-protocol request did;
/healthz and `morvalenctl status` fail while a service that should run does
not, and a stop from morvalenctl is no fault.
  metrics_test.py BUILD_DIR"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

# The browser tests' port picker: below the ephemeral range.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "browser"))
from daemon import free_port  # noqa: E402

build = os.path.abspath(sys.argv[1])
daemon, ctl = os.path.join(build, "morvalend"), os.path.join(build, "morvalenctl")
fails = 0


def check(ok, what):
    global fails
    print(("ok: " if ok else "FAIL: ") + what)
    fails += 0 if ok else 1


def samples(text):
    """{(name, frozenset(labels)): value}; raises on text the parser refuses."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


def start(folder, web, chat, metrics):
    ini = os.path.join(folder, "setting.ini")
    with open(ini, "wb") as f:
        f.write(("[WebSrv]\r\nPort=%d\r\n[ChatSrv]\r\nPort=%d\r\n[General]\r\nGetHostName=0\r\n"
                 "Metrics=127.0.0.1:%d\r\n[ロビー]\r\nMSG=\r\nPASS=\r\n"
                 % (web, chat, metrics)).encode("cp932"))
    err = open(os.path.join(folder, "stderr.txt"), "wb")
    p = subprocess.Popen([daemon, "--settings", ini], stdout=subprocess.DEVNULL, stderr=err,
                         env=dict(os.environ, LANG="C.UTF-8"))
    # Every listener, not only the first one up: the services start in turn.
    for _ in range(500):
        try:
            for port in (metrics, chat, web):
                socket.create_connection(("127.0.0.1", port), 0.2).close()
            return p, ini
        except OSError:
            time.sleep(0.01)
    p.kill()
    sys.exit("FAIL: not every listener came up: " + open(err.name).read())


def get(port, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=5) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def run_ctl(ini, *args):
    return subprocess.run([ctl, "--settings", ini, *args], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as folder:
    web, chat, mport = free_port(), free_port(), free_port()
    p, ini = start(folder, web, chat, mport)
    try:
        member = socket.create_connection(("127.0.0.1", chat))
        room = "ロビー".encode("cp932")
        member.sendall(b"CMD:\x81\x40SRV\nDAT:\x81\x40" + room + b"\n\n"
                       b"CMD:\x81\x40LOGIN\nUSER:\x81\x40ann\n\n"
                       b"CMD:\x81\x40MSG\nDAT:\x81\x40hello\n\n")
        member.settimeout(5)
        seen = b""
        while b"hello" not in seen:
            seen += member.recv(4096)
        stray = socket.create_connection(("127.0.0.1", chat))
        stray.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        stray.settimeout(5)
        while stray.recv(4096):
            pass
        stray.close()

        r = run_ctl(ini, "metrics")
        check(r.returncode == 0, "morvalenctl metrics exits 0")
        try:
            by_ctl = samples(r.stdout)
            check(True, "morvalenctl metrics parses")
        except Exception as e:  # the parser's verdict is the test
            by_ctl = {}
            check(False, "morvalenctl metrics parses: %s\n%s" % (e, r.stdout))
        status, ctype, body = get(mport, "/metrics")
        check(status == 200 and ctype.startswith("text/plain; version=0.0.4"),
              "/metrics answers in the text format (%s, %s)" % (status, ctype))
        scraped = samples(body)
        for name, labels, want in [
            ("morvalen_channel_members", {"channel": "ロビー"}, 1),
            ("morvalen_connections", {"service": "chat", "state": "member"}, 1),
            ("morvalen_service_listening", {"service": "web"}, 1),
            ("morvalen_messages_delivered_total", {}, 1),
            ("morvalen_refusals_total", {"cause": "cross_protocol"}, 1),
            ("morvalen_refusals_total", {"cause": "per_address"}, 0),
            ("morvalen_room_log_builds_total", {}, 0),
        ]:
            for where, got in (("ctl", by_ctl), ("scrape", scraped)):
                value = got.get((name, frozenset(labels.items())))
                check(value == want, "%s %s%s = %s (want %s)" % (where, name, labels, value, want))
        for name in ("morvalen_resident_memory_bytes", "morvalen_sent_bytes_total"):
            check((scraped.get((name, frozenset())) or 0) > 0, name + " above 0")
        check((("morvalen_uptime_seconds", frozenset())) in scraped, "uptime present")
        check(("morvalen_name_lookups_in_flight", frozenset()) in scraped, "lookups present")

        status, _, body = get(mport, "/healthz")
        check(status == 200 and body == "ok\n", "/healthz 200 while both run")
        check(get(mport, "/other")[0] == 404, "another path: 404")
        check(run_ctl(ini, "status").returncode == 0, "status 0 while both run")
        # A stop from morvalenctl is the operator's: no fault.
        run_ctl(ini, "web", "stop")
        check(run_ctl(ini, "status").returncode == 0, "status 0 after morvalenctl web stop")
        check(get(mport, "/healthz")[0] == 200, "/healthz 200 after morvalenctl web stop")

        # Out of descriptors with a scraper waiting: the listener rests
        # instead of waking the loop on every pass; the scraper is answered
        # once descriptors are free again.
        def cpu_ticks():
            fields = open("/proc/%d/stat" % p.pid).read().rsplit(")", 1)[1].split()
            return int(fields[11]) + int(fields[12])
        limits = resource.prlimit(p.pid, resource.RLIMIT_NOFILE)
        numbers = {int(n) for n in os.listdir("/proc/%d/fd" % p.pid)}
        lowest_free = min(set(range(len(numbers) + 1)) - numbers)
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
        waiting = socket.create_connection(("127.0.0.1", mport))
        time.sleep(0.3)
        before = cpu_ticks()
        time.sleep(1.5)
        spent = (cpu_ticks() - before) / os.sysconf("SC_CLK_TCK")
        resource.prlimit(p.pid, resource.RLIMIT_NOFILE, limits)
        check(spent < 0.5, "no busy loop while out of descriptors (%.2f s of CPU in 1.5 s)" % spent)
        waiting.settimeout(5)
        waiting.sendall(b"GET /healthz HTTP/1.0\r\n\r\n")
        answer = b""
        try:
            while True:
                got = waiting.recv(4096)
                if not got:
                    break
                answer += got
        except OSError:
            pass
        waiting.close()
        check(answer.startswith(b"HTTP/1.0 200"), "the waiting scraper is answered: %r" % answer[:40])
        member.close()
    finally:
        p.terminate()
        p.wait(10)

    # The web port taken: the server runs on chat alone, and is unhealthy.
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    os.remove(ini)
    p, ini = start(folder, taken.getsockname()[1], free_port(), free_port())
    mport = int(open(ini, encoding="cp932").read().split("Metrics=127.0.0.1:")[1].split()[0])
    try:
        r = run_ctl(ini, "status")
        check(r.returncode == 1 and "Web:stopped" in r.stdout,
              "status exits 1 while the web service that should run does not (%d)" % r.returncode)
        status, _, body = get(mport, "/healthz")
        check(status == 503 and "web" in body, "/healthz 503 names the web service (%s)" % status)
    finally:
        p.terminate()
        p.wait(10)
        taken.close()

print("metrics test: %s" % ("all passed" if not fails else "%d failed" % fails))
sys.exit(1 if fails else 0)
