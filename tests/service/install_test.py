#!/usr/bin/env python3
"""A DESTDIR install, and the installed morvalend run from it.

    install_test.py BUILD_DIR SOURCE_DIR [--no-gui]

The install tree must hold every file of both programs and name neither the
build tree nor the source tree's pages. The installed server then runs in an empty
state folder (only a setting.ini with two free ports), from a foreign
working folder with a bare environment: it copies the installed sample
pages, serves them, logs, starts a new access log on SIGHUP, and saves its
settings on SIGTERM with status 0.
"""
import glob
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

EXPECTED_FILES = """
usr/local/bin/morvalen
usr/local/etc/logrotate.d/morvalen
usr/local/lib/systemd/system/morvalend.service
usr/local/sbin/morvalend
usr/local/sbin/morvalenctl
usr/local/share/applications/morvalen.desktop
usr/local/share/doc/morvalen/changelog.gz
usr/local/share/doc/morvalen/copyright
usr/local/share/doc/morvalend/changelog.gz
usr/local/share/doc/morvalend/copyright
usr/local/share/icons/hicolor/256x256/apps/morvalen.png
usr/local/share/icons/hicolor/64x64/apps/morvalen.png
usr/local/share/lintian/overrides/morvalend
usr/local/share/man/man1/morvalen.1.gz
usr/local/share/man/man5/morvalen-settings.5.gz
usr/local/share/man/man8/morvalend.8.gz
usr/local/share/man/man8/morvalenctl.8.gz
usr/local/share/morvalen/first-setting.ini
usr/local/share/morvalen/public_html/chat.css
usr/local/share/morvalen/public_html/chat.htm
usr/local/share/morvalen/public_html/chat.js
usr/local/share/morvalen/public_html/favicon.ico
usr/local/share/morvalen/public_html/favicon.svg
usr/local/share/morvalen/public_html/index.htm
usr/local/share/morvalen/public_html/lang.js
usr/local/share/morvalen/public_html/share.css
usr/local/share/morvalen/public_html/share.js
usr/local/share/morvalen/system_html/400.htm
usr/local/share/morvalen/system_html/403.htm
usr/local/share/morvalen/system_html/404.htm
usr/local/share/morvalen/system_html/503.htm
""".split()

# Under a locale that is not Japanese the journal gets English.
CAPTION_BOTH = "Morvalen   Web:running   Chat:running"
CAPTION_NONE = "Morvalen   Web:stopped   Chat:stopped"

failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)
    return ok


def free_port(taken):
    for _ in range(500):
        port = random.randint(20000, 31999)
        if port in taken:
            continue
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        taken.add(port)
        return port
    raise RuntimeError("no free port")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def http_get(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def installed_files(dest):
    found = []
    for root, _dirs, files in os.walk(dest):
        for name in files:
            found.append(os.path.relpath(os.path.join(root, name), dest))
    return sorted(found)


GUI_FILES = {f for f in EXPECTED_FILES
             if "/bin/morvalen" in f or "/man1/" in f or "/applications/" in f or
             "/icons/" in f or "/doc/morvalen/" in f}


def check_tree(dest, build_dir, source_dir, with_gui):
    got = installed_files(dest)
    expected = set(EXPECTED_FILES) if with_gui else set(EXPECTED_FILES) - GUI_FILES
    missing = sorted(expected - set(got))
    extra = sorted(set(got) - expected)
    check(not missing and not extra,
          "install file list" + (f" (missing {missing}, unexpected {extra})" if missing or extra else ""))
    # Nothing installed may look for its data in the build tree or among the
    # source tree's pages. (Source file names may stay: sanitizer builds
    # keep them for their reports.)
    trees = {os.path.realpath(build_dir) + "/", os.path.realpath(source_dir) + "/share"}
    naming = [path for path in got for tree in trees
              if tree.encode() in open(os.path.join(dest, path), "rb").read()]
    check(not naming, "no installed file names the build tree or the source's pages" +
          (f" ({naming})" if naming else ""))


def run_server(dest):
    daemon = os.path.join(dest, "usr/local/sbin/morvalend")
    with tempfile.TemporaryDirectory(prefix="mvstate.") as state, \
            tempfile.TemporaryDirectory(prefix="mvcwd.") as cwd:
        taken = set()
        web, chat = free_port(taken), free_port(taken)
        settings = os.path.join(state, "setting.ini")
        with open(settings, "w") as f:
            f.write(f"[WebSrv]\nPort={web}\n[ChatSrv]\nPort={chat}\n[General]\nGetHostName=0\n")
        err_path = os.path.join(cwd, "stderr.txt")
        env = {"PATH": "/usr/bin:/bin", "TMPDIR": cwd, "LANG": "C.UTF-8"}
        with open(err_path, "wb") as err:
            proc = subprocess.Popen([daemon, "--settings", settings], cwd=cwd, env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        stderr = lambda: open(err_path, encoding="utf-8", errors="replace").read()
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and proc.poll() is None:
                if CAPTION_BOTH in stderr() and accepts(web) and accepts(chat):
                    break
                time.sleep(0.02)
            if not check(CAPTION_BOTH in stderr(), "installed server runs both services"):
                print(stderr())
                return

            check(os.path.isdir(os.path.join(state, "http_log")) and
                  os.path.isdir(os.path.join(state, "chat_log")),
                  "log folders made in the state folder")
            index = http_get(web, "/index.htm")
            check(os.path.isfile(os.path.join(state, "public_html/index.htm")) and
                  os.path.isfile(os.path.join(state, "system_html/404.htm")),
                  "sample pages copied into the empty state folder")
            check(index.startswith(b"HTTP/1.0 200 ") and str(chat).encode() in index,
                  "the copied index page is served as a template")
            missing = http_get(web, "/none.htm")
            check(missing.startswith(b"HTTP/1.0 404 "), "the copied error page answers 404")
            logs = glob.glob(os.path.join(state, "http_log", "*.txt"))
            log_text = b"".join(open(p, "rb").read() for p in logs)
            check(b",127.0.0.1(127.0.0.1)," in log_text and b"/index.htm," in log_text,
                  "access log line written")

            # As logrotate does: move the log away, then SIGHUP.
            http_log = os.path.join(state, "http_log")
            for name in os.listdir(http_log):
                os.rename(os.path.join(http_log, name), os.path.join(http_log, name + ".1"))
            proc.send_signal(signal.SIGHUP)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and len(os.listdir(http_log)) < 2:
                time.sleep(0.02)
            http_get(web, "/after-hup")
            fresh = [n for n in os.listdir(http_log) if not n.endswith(".1")]
            check(proc.poll() is None and len(fresh) == 1 and
                  b"/after-hup," in open(os.path.join(http_log, fresh[0]), "rb").read(),
                  "SIGHUP starts a new access log and the server runs on")

            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=15)
            check(code == 0, f"SIGTERM exits 0 (got {code})")
            check(CAPTION_NONE in stderr(), "both services reported stopped")
            saved = open(settings, encoding="latin-1").read()
            check(f"Port={web}" in saved and f"Root={state}/public_html/" in saved,
                  "settings saved with folders in the state folder")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def main():
    build_dir, source_dir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="mvinstall.") as dest:
        env = dict(os.environ, DESTDIR=dest)
        subprocess.run(["cmake", "--install", build_dir, "--prefix", "/usr/local", "--strip"],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        check_tree(dest, build_dir, source_dir, "--no-gui" not in sys.argv[3:])
        run_server(dest)
    passed_failed = f"{len(failures)} failed"
    print(f"install test: {passed_failed}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
