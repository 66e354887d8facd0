#!/usr/bin/python3
"""Starts a morvalend of our own and runs the ws client's door oracle on it.

    run_door_oracle.py build/morvalend
"""
import os
import shutil
import subprocess
import sys
import tempfile

from daemon import HERE, start_daemon


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: run_door_oracle.py MORVALEND")
    folder = tempfile.mkdtemp(prefix="morvalen-door-")
    proc = None
    try:
        proc, web, chat = start_daemon(sys.argv[1], folder)
        rc = subprocess.call(["node", os.path.join(HERE, "door_oracle.mjs"),
                              str(web), str(chat), "lobby"], timeout=240)
    finally:
        if proc:
            proc.terminate()
            proc.wait(timeout=10)
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(rc)


if __name__ == "__main__":
    main()
