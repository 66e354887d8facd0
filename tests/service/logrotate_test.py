#!/usr/bin/python3
"""The packaged logrotate file with the real logrotate, its folders moved
into a temporary one and the service's reload left out: a log is rotated
once and compressed, and a rotated log older than 90 days is deleted (each
log has its own name, so logrotate alone would never see it again).
  logrotate_test.py SOURCE_DIR"""
import os
import re
import subprocess
import sys
import tempfile
import time

source = os.path.abspath(sys.argv[1])
fails = 0


def check(ok, what):
    global fails
    print(("ok: " if ok else "FAIL: ") + what)
    fails += 0 if ok else 1


with tempfile.TemporaryDirectory() as top:
    text = open(os.path.join(source, "share", "debian", "logrotate")).read()
    text = text.replace("/var/log/morvalen", top)
    text = re.sub(r"\tpostrotate\n.*?\tendscript\n", "", text, flags=re.S)
    conf = os.path.join(top, "morvalen")
    open(conf, "w").write(text)
    os.chmod(conf, 0o644)
    day = 24 * 3600
    for folder in ("http_log", "chat_log"):
        os.mkdir(os.path.join(top, folder))
        for name, age in (("now.txt", 0), ("old.txt.1.gz", 100), ("recent.txt.1.gz", 30)):
            path = os.path.join(top, folder, name)
            open(path, "w").write("a line\n")
            os.utime(path, (time.time() - age * day,) * 2)
    r = subprocess.run(["logrotate", "-f", "-s", os.path.join(top, "state"), conf],
                       capture_output=True, text=True)
    check(r.returncode == 0, "logrotate runs the file: " + r.stderr)
    for folder in ("http_log", "chat_log"):
        left = sorted(os.listdir(os.path.join(top, folder)))
        check(left == ["now.txt.1.gz", "recent.txt.1.gz"],
              "%s: rotated, and the rotated log of 100 days deleted: %s" % (folder, left))

print("logrotate test: %s" % ("all passed" if not fails else "%d failed" % fails))
sys.exit(1 if fails else 0)
