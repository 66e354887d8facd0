#!/usr/bin/env python3
"""`make run` as a user meets it: it builds only the server (no tests, no
npm tools), keeps its live folder outside the build folder (so `make clean`
leaves the channels and logs), takes over what an older run left in the
build folder, and prints the address the server listens on.
  run_script_test.py SOURCE_DIR"""
import os
import subprocess
import sys
import tempfile

source = os.path.abspath(sys.argv[1])
script = os.path.join(source, "scripts", "run.sh")
fails = 0


def check(ok, what):
    global fails
    print(("ok: " if ok else "FAIL: ") + what)
    fails += 0 if ok else 1


def url(build, live):
    r = subprocess.run([script, build, live, "--print-url"], capture_output=True, text=True)
    lines = [l for l in r.stdout.splitlines() if l.startswith("chat from a browser: ")]
    return r, lines[-1].split(": ", 1)[1] if lines else ""


with tempfile.TemporaryDirectory() as top:
    build, live = os.path.join(top, "build"), os.path.join(top, "live")
    os.mkdir(build)
    # A first run: the lobby and port 8080 in the live folder.
    r, first = url(build, live)
    text = open(os.path.join(live, "setting.ini"), "rb").read()
    check(r.returncode == 0 and b"Port=8080" in text and b"[lobby]" in text,
          "first run makes the live settings with the lobby")
    check(first.endswith(":8080/"), "first run prints port 8080: " + first)
    check(os.path.realpath(os.path.join(build, "setting.ini")) ==
          os.path.join(os.path.realpath(live), "setting.ini"),
          "the build folder's setting.ini leads to the live one (morvalenctl finds it)")

    # The address the server listens on, whatever the case of the keys.
    for settings, want in [
        (b"[websrv]\r\nport=9090\r\naddress=localhost\r\n", "http://localhost:9090/"),
        (b"[WebSrv]\nPort=9091\nAddress=127.0.0.2\n[ChatSrv]\nAddress=10.1.1.1\n",
         "http://127.0.0.2:9091/"),
        (b"[ChatSrv]\nAddress=127.0.0.3\nPort=7000\n", ":80/"),
    ]:
        open(os.path.join(live, "setting.ini"), "wb").write(settings)
        _, got = url(build, live)
        check(got.endswith(want) and "10.1.1.1" not in got and "127.0.0.3" not in got,
              "%r prints %s (want %s)" % (settings, got, want))

    # `make run` names the build folder relative to the source: the server
    # still starts from the live folder (a stand-in server says it did).
    rel = os.path.join(top, "rel-build")
    os.mkdir(rel)
    with open(os.path.join(rel, "morvalend"), "w") as f:
        f.write('#!/bin/sh\necho "started in $PWD with $*"\n')
    os.chmod(os.path.join(rel, "morvalend"), 0o755)
    r = subprocess.run([script, "rel-build", "rel-live"], cwd=top, capture_output=True, text=True)
    check(r.returncode == 0 and "started in %s/rel-live with --settings" % os.path.realpath(top)
          in r.stdout, "a relative build folder starts the server: %s%s" % (r.stdout, r.stderr))

    # What an older `make run` left in the build folder moves to the live one.
    old_build, old_live = os.path.join(top, "old-build"), os.path.join(top, "old-live")
    os.makedirs(os.path.join(old_build, "chat_log"))
    open(os.path.join(old_build, "setting.ini"), "wb").write(b"[WebSrv]\nPort=8181\n\n[mine]\n")
    open(os.path.join(old_build, "chat_log", "mine_26_0101_1200.txt"), "wb").write(b"hi\r\n")
    _, got = url(old_build, old_live)
    check(open(os.path.join(old_live, "setting.ini"), "rb").read().startswith(b"[WebSrv]\nPort=8181"),
          "the old settings moved to the live folder")
    check(os.path.exists(os.path.join(old_live, "chat_log", "mine_26_0101_1200.txt")),
          "the old chat logs moved too")
    check(got.endswith(":8181/"), "and their port is printed: " + got)

# The Makefile: run builds the server alone, clean removes the build only.
def dry(target):
    return subprocess.run(["make", "-s", "-n", "--no-print-directory", "-C", source, target],
                          capture_output=True, text=True).stdout
run = dry("run")
check("install-deps.sh --run" in run and "-DMORVALEN_TESTS=OFF" in run and
      "--target morvalend" in run and "npm" not in run, "make run builds and installs only the server")
clean = dry("clean")
check(clean.strip() == "rm -rf build",
      "make clean removes the build folder alone: " + clean.strip())
deps = open(os.path.join(source, "scripts", "install-deps.sh")).read()
check('[ -n "$run_only" ] && exit 0' in deps.split("npm ci")[0], "install-deps --run stops before npm")

print("make run test: %s" % ("all passed" if not fails else "%d failed" % fails))
sys.exit(1 if fails else 0)
