"""A morvalend of our own for the browser-side tests: free loopback ports,
a settings file in a temp folder, the shipped pages, and two channels:
"lobby" (a two-line message, no password), "secret" (password "pw") and
"会議室" (a Japanese name, as an office names its rooms)."""
import os
import random
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def sjis(text):
    return text.encode("cp932")


def skip_without_chromium():
    """Exits with ctest's skip status (77) when the browser or its driver
    is missing; selenium is imported only after this."""
    missing = [n for n in ("chromium", "chromedriver")
               if not shutil.which(n) and not os.path.exists("/usr/bin/" + n)]
    if missing:
        print("SKIPPED: %s not installed (scripts/install-deps.sh installs chromium and "
              "chromium-driver)" % " and ".join(missing))
        sys.exit(77)


def free_port():
    # Below the ephemeral range, so that no outgoing connection holds it
    # between this probe and the server's bind.
    while True:
        port = random.randint(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue


def start_daemon(binary, folder, wait=10):
    web, chat = free_port(), free_port()
    share = os.path.join(SOURCE, "share")
    settings = os.path.join(folder, "setting.ini")
    with open(settings, "wb") as f:
        f.write(
            b"[WebSrv]\nPort=%d\nRoot=%s/public_html/\nSystem=%s/system_html/\nLog=%s/http_log/\n"
            b"[ChatSrv]\nPort=%d\nLog=%s/chat_log/\n[General]\nGetHostName=0\n"
            % (web, share.encode(), share.encode(), folder.encode(), chat, folder.encode())
        )
        f.write(b"[lobby]\nMSG=" + sjis("ようこそ<BR>二行目") + b"\n")
        # Password "pw": Base64 of its MD5 digest.
        f.write(b"[secret]\nPASS=j+TBFFEoHAlKZXjm3b9e7Q==\n")
        f.write(b"[" + sjis("会議室") + b"]\nMSG=\n")
        # A name Shift_JIS cannot hold, kept as its reference (café).
        f.write(b"[caf&#233;]\n")
    return launch(binary, folder, web, chat, wait)


def launch(binary, folder, web, chat, wait=10):
    """Starts (or starts again) the server of folder's setting.ini."""
    settings = os.path.join(folder, "setting.ini")
    proc = subprocess.Popen([binary, "--settings", settings],
                            stderr=open(os.path.join(folder, "stderr.txt"), "ab"))
    deadline = time.time() + wait
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", web), timeout=1).close()
            socket.create_connection(("127.0.0.1", chat), timeout=1).close()
            return proc, web, chat
        except OSError:
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("morvalend did not start")
