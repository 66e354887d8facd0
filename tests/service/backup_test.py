#!/usr/bin/python3
"""Backup while the server runs and restore into a fresh folder: the archive
(read by Python's tarfile as an outside oracle) holds the settings, the
chat logs as they were at the backup and the pages; `morvalend --restore`
makes the same files in an empty folder, a server started there has the
same channels and serves the same shared files; a restore over existing
settings, a running server's file, an archive that is no regular file and
an archive with a name that leaves the folder are refused.
  backup_test.py BUILD_DIR"""
import io
import os
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.request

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


def start(ini):
    p = subprocess.Popen([daemon, "--settings", ini], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, env=dict(os.environ, LANG="C.UTF-8"))
    for _ in range(500):
        if os.path.exists(ini + ".sock"):
            return p
        time.sleep(0.01)
    p.kill()
    sys.exit("FAIL: the server did not start")


def files(folder):
    out = {}
    for root, _dirs, names in os.walk(folder):
        for n in names:
            path = os.path.join(root, n)
            if n.endswith((".sock", ".lock")) or "http_log" in root:
                continue
            out[os.path.relpath(path, folder)] = open(path, "rb").read()
    return out


def restore(archive, ini):
    return subprocess.run([daemon, "--settings", ini, "--restore", archive],
                          capture_output=True, text=True)


with tempfile.TemporaryDirectory() as top:
    live, fresh = os.path.join(top, "live"), os.path.join(top, "fresh", "state")
    os.mkdir(live)
    ini = os.path.join(live, "setting.ini")
    open(ini, "wb").write(("[WebSrv]\r\nPort=%d\r\n[ChatSrv]\r\nPort=%d\r\n[General]\r\n"
                           "GetHostName=0\r\n[ロビー]\r\nMSG=ようこそ\r\nPASS=\r\n[quiet]\r\nMSG=\r\nPASS=\r\n"
                           % (free_port(), free_port())).encode("cp932"))
    chat_port = int(open(ini, "rb").read().split(b"[ChatSrv]\r\nPort=")[1].split(b"\r")[0])
    p = start(ini)
    # A finished share as the upload leaves it, one still arriving, and
    # bytes that are not text (every byte value) to be restored exactly.
    share_dir = os.path.join(live, "share")
    os.makedirs(share_dir, exist_ok=True)
    share_id, part_id = "0123456789abcdef" * 2, "fedcba9876543210" * 2
    share_bytes = bytes(range(256)) * 300 + b"tail"
    open(os.path.join(share_dir, share_id), "wb").write(share_bytes)
    open(os.path.join(share_dir, share_id + ".inf"), "wb").write(
        b"channel=quiet\nmember=ann\nname=blob.bin\ntype=application/octet-stream\n"
        b"size=%d\ntime=1700000000000\n" % len(share_bytes))
    open(os.path.join(share_dir, part_id + ".part"), "wb").write(b"half")
    archive = os.path.join(top, "backup.tar")
    # A link out of the page folder must not carry another file into an
    # archive written with the caller's (root's) rights; one inside stays.
    outside = os.path.join(top, "outside.txt")
    open(outside, "wb").write(b"not the server's")
    for _ in range(500):
        if os.path.exists(os.path.join(live, "public_html", "index.htm")):
            break
        time.sleep(0.01)
    os.symlink(outside, os.path.join(live, "public_html", "leak.htm"))
    os.symlink("index.htm", os.path.join(live, "public_html", "alias.htm"))
    # Someone else's link where the temporary archive goes (a shared /tmp)
    # is not written through.
    bystander = os.path.join(top, "bystander")
    open(bystander, "wb").write(b"bystander")
    os.symlink(bystander, archive + ".part")
    try:
        subprocess.run([ctl, "--settings", ini, "channel", "add", "secret", "--password-stdin"],
                       input="pw\n", capture_output=True, text=True)
        subprocess.run([ctl, "--settings", ini, "ban", "quiet", "eve"], capture_output=True)
        member = socket.create_connection(("127.0.0.1", chat_port))
        member.sendall(b"CMD:\x81\x40SRV\nDAT:\x81\x40" + "ロビー".encode("cp932") + b"\n\n"
                       b"CMD:\x81\x40LOGIN\nUSER:\x81\x40ann\n\nCMD:\x81\x40MSG\nDAT:\x81\x40before\n\n")
        member.settimeout(5)
        seen = b""
        while b"before" not in seen:
            seen += member.recv(4096)
        r = subprocess.run([ctl, "--settings", ini, "backup", archive], capture_output=True, text=True)
        check(r.returncode == 0 and "chat logs" in r.stdout, "backup while running: " + r.stdout + r.stderr)
        at_backup = files(live)
        member.sendall(b"CMD:\x81\x40MSG\nDAT:\x81\x40after\n\n")
        seen = b""
        while b"after" not in seen:
            seen += member.recv(4096)
        member.close()
        check(not os.path.lexists(archive + ".part"), "no temporary file left")
        check(open(bystander, "rb").read() == b"bystander", "a link at the temporary name is not followed")
        r = restore(archive, ini)
        check(r.returncode == 1 and "exists" in r.stderr, "restore over existing settings refused")
        os.rename(ini, ini + ".away")
        r = restore(archive, ini)
        os.rename(ini + ".away", ini)
        check(r.returncode == 1 and "runs" in r.stderr, "restore while a server runs refused: " + r.stderr)
    finally:
        p.terminate()
        p.wait(10)

    with tarfile.open(archive) as t:
        names = t.getnames()
        inside = {n: t.extractfile(n).read() for n in names}
    logs = [n for n in names if n.startswith("chat_log/")]
    check("setting.ini" in names and len(logs) == 1 and "public_html/index.htm" in names,
          "tarfile reads the archive: %s" % names)
    check(inside["setting.ini"] == at_backup["setting.ini"], "the settings as at the backup")
    check("public_html/leak.htm" not in names and b"not the server's" not in b"".join(inside.values()),
          "a link out of the folder is not archived")
    check(inside.get("public_html/alias.htm") == inside["public_html/index.htm"],
          "a link inside the folder is archived")
    log = inside[logs[0]]
    check(b"before" in log and b"after" not in log, "the chat log as at the backup")
    check(b"[secret]" in inside["setting.ini"], "the channel added by morvalenctl is in")
    check(b"name\tquiet\teve\t0\t" in inside.get("setting.ini.bans", b""), "the bans are in")
    check(inside.get("share/" + share_id) == share_bytes and "share/" + share_id + ".inf" in names
          and not [n for n in names if n.endswith(".part")], "the finished share is in, no part file")

    r = restore(archive, os.path.join(fresh, "setting.ini"))
    check(r.returncode == 0, "restore into a fresh folder: " + r.stdout + r.stderr)
    got = files(fresh)
    want = {n: at_backup[n] for n in inside if n != "origin"}
    # The folders of the old base now name the fresh one.
    want["setting.ini"] = want["setting.ini"].replace(
        (live + "/").encode(), (os.path.realpath(fresh) + "/").encode())
    check(inside["origin"] == (live + "/").encode(), "the archive names the base it came from")
    check(b"Log=" + live.encode() not in got.get("setting.ini", b""), "no folder of the old base")
    check(got == want,
          "the fresh folder holds the archive's files: %s" % sorted(got))
    mode = os.stat(os.path.join(fresh, "setting.ini")).st_mode & 0o777
    check(mode == 0o600, "restored settings private (%o)" % mode)
    ini2 = os.path.join(fresh, "setting.ini")
    p = start(ini2)
    try:
        listed = subprocess.run([ctl, "--settings", ini2, "channels"], capture_output=True,
                                text=True).stdout
        check([l.split("\t")[0] for l in listed.splitlines()] == ["ロビー", "quiet", "secret"],
              "the restored server has the channels: %r" % listed)
        bans = subprocess.run([ctl, "--settings", ini2, "bans"], capture_output=True,
                              text=True).stdout
        check(bans.startswith("quiet\tname\teve\tno end\t"), "and the bans: %r" % bans)
        web_port = int(open(ini2, "rb").read().split(b"[WebSrv]\r\nPort=")[1].split(b"\r")[0])
        url = "http://127.0.0.1:%d/share/%s/blob.bin" % (web_port, share_id)
        try:
            served = urllib.request.urlopen(url, timeout=10).read()
        except OSError as e:
            served = repr(e).encode()
        check(served == share_bytes, "the share is served again at its address")
    finally:
        p.terminate()
        p.wait(10)

    # A chat log that exists stops the restore before it writes anything;
    # sample pages a first start copied are replaced.
    again = os.path.join(top, "again")
    os.makedirs(os.path.join(again, "public_html"))
    open(os.path.join(again, "public_html", "index.htm"), "wb").write(b"sample")
    r = restore(archive, os.path.join(again, "setting.ini"))
    check(r.returncode == 0 and open(os.path.join(again, "public_html", "index.htm"), "rb").read() ==
          inside["public_html/index.htm"], "pages replace the samples: " + r.stderr)
    os.remove(os.path.join(again, "setting.ini"))
    r = restore(archive, os.path.join(again, "setting.ini"))
    check(r.returncode == 1 and "exists: nothing restored" in r.stderr and
          not os.path.exists(os.path.join(again, "setting.ini")),
          "an existing chat log restores nothing: " + r.stderr)

    # A write that fails halfway (the share folder's place is taken by a
    # file) takes back what the restore wrote before it: no settings, no
    # bans, no chat log, no folder it made.
    halfway = os.path.join(top, "halfway")
    os.makedirs(halfway)
    open(os.path.join(halfway, "share"), "wb").write(b"in the way")
    r = restore(archive, os.path.join(halfway, "setting.ini"))
    left = sorted(n for n in os.listdir(halfway) if not n.endswith(".lock"))
    check(r.returncode == 1 and "nothing restored" in r.stderr and left == ["share"],
          "a failed write leaves nothing behind: %s %s" % (left, r.stderr))

    # A page that is a link (planted by whoever owns the folder) is not
    # written through: a root restore would overwrite what it points at.
    linked = os.path.join(top, "linked")
    os.makedirs(os.path.join(linked, "public_html"))
    victim = os.path.join(top, "victim")
    open(victim, "wb").write(b"victim")
    os.symlink(victim, os.path.join(linked, "public_html", "index.htm"))
    r = restore(archive, os.path.join(linked, "setting.ini"))
    check(r.returncode == 1 and "link" in r.stderr and open(victim, "rb").read() == b"victim" and
          not os.path.exists(os.path.join(linked, "setting.ini")),
          "a linked page restores nothing: " + r.stderr)
    os.remove(os.path.join(linked, "public_html", "index.htm"))
    os.rmdir(os.path.join(linked, "public_html"))
    os.symlink(top, os.path.join(linked, "public_html"))
    r = restore(archive, os.path.join(linked, "setting.ini"))
    check(r.returncode == 1 and "link" in r.stderr and
          not os.path.exists(os.path.join(top, "index.htm")),
          "a linked page folder restores nothing: " + r.stderr)

    # Only a regular file is an archive: a FIFO no one writes to is
    # refused at once rather than waited on.
    fifo = os.path.join(top, "fifo.tar")
    os.mkfifo(fifo)
    try:
        r = subprocess.run([daemon, "--settings", os.path.join(top, "fifo", "setting.ini"),
                            "--restore", fifo], capture_output=True, text=True, timeout=10)
        check(r.returncode == 1 and "not a regular file" in r.stderr and
              not os.path.exists(os.path.join(top, "fifo")), "a FIFO as the archive: " + r.stderr)
    except subprocess.TimeoutExpired:
        check(False, "a FIFO as the archive is refused at once")

    # A name that would leave the folder.
    evil = os.path.join(top, "evil.tar")
    with tarfile.open(evil, "w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in (("setting.ini", b"[WebSrv]\r\n"), ("chat_log/../../escape", b"x")):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    target = os.path.join(top, "evil", "setting.ini")
    r = restore(evil, target)
    check(r.returncode == 1 and "refused the name" in r.stderr and not os.path.exists(target) and
          not os.path.exists(os.path.join(top, "escape")), "a name leaving the folder: " + r.stderr)

print("backup test: %s" % ("all passed" if not fails else "%d failed" % fails))
sys.exit(1 if fails else 0)
