#!/usr/bin/env bash
# Takes a screenshot of morvalen's main window for the README: two channels,
# members logged in over loopback, on a virtual X server (Xvfb).
#   scripts/screenshot.sh [BUILD_DIR] [OUT.png]
# Defaults: build/ and BUILD_DIR/morvalen-screenshot.png. Installs xvfb and
# x11-apps (xwd) when they are missing. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-$build/morvalen-screenshot.png}
[ -x "$build/morvalen" ] || { echo "no $build/morvalen: build first (make build)" >&2; exit 1; }

missing=()
for p in xvfb x11-apps; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

tmp=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

read -r web chat < <(python3 - <<'PY'
import socket
ports = []
socks = []
for _ in range(2):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
    ports.append(s.getsockname()[1])
print(*ports)
PY
)

# The settings file holds Shift_JIS, like every text of the server.
python3 - "$tmp/setting.ini" "$web" "$chat" <<'PY'
import sys
path, web, chat = sys.argv[1:]
text = (f"[WebSrv]\nPort={web}\n[ChatSrv]\nPort={chat}\n[General]\nGetHostName=0\n"
        "[ロビー]\nMSG=ようこそ\nPASS=\n[music]\nMSG=\nPASS=\n")
open(path, "wb").write(text.encode("cp932"))
PY

# Display number chosen by Xvfb itself; the screen is the window's size, so
# the window (placed at the origin without a window manager) fills it.
exec {dfd}<> <(:)
Xvfb -displayfd "$dfd" -screen 0 400x125x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
pids+=($!)
display=""
for _ in $(seq 100); do
  read -r -t 0.1 -u "$dfd" display || true
  [ -n "$display" ] && break
done
[ -n "$display" ] || { echo "Xvfb did not start" >&2; cat "$tmp/xvfb.log" >&2; exit 1; }
export DISPLAY=":$display"

"$build/morvalen" --settings "$tmp/setting.ini" >"$tmp/morvalen.log" 2>&1 &
morvalen_pid=$!
pids+=("$morvalen_pid")

# Chat members: two in ロビー, one in music; they stay until the shot is taken.
python3 - "$chat" >"$tmp/clients.log" 2>&1 <<'PY' &
import socket, sys, time
port = int(sys.argv[1])
deadline = time.time() + 10
def connect():
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)
def block(fields):
    return "".join(f"{k}:\u3000{v}\n" for k, v in fields).encode("cp932") + b"\n"
members = []
for channel, user in [("ロビー", "さくら"), ("ロビー", "taro"), ("music", "hana")]:
    s = connect()
    s.sendall(block([("CMD", "SRV"), ("DAT", channel)]))
    s.sendall(block([("CMD", "LOGIN"), ("USER", user)]))
    members.append(s)
time.sleep(60)
PY
pids+=($!)

sleep 2
xwd -root -silent >"$tmp/shot.xwd"
python3 - "$tmp/shot.xwd" "$out" <<'PY'
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
h = struct.unpack(">25I", data[:100])
header_size, width, height = h[0], h[4], h[5]
byte_order, bpp, bytes_per_line = h[7], h[11], h[12]
masks, ncolors = h[14:17], h[19]
pixels = data[header_size + 12 * ncolors:]
def shift(mask):
    return (mask & -mask).bit_length() - 1
order = "<" if byte_order == 0 else ">"
step = bpp // 8
rows = []
for y in range(height):
    row = bytearray([0])
    line = pixels[y * bytes_per_line:(y + 1) * bytes_per_line]
    for x in range(width):
        chunk = line[x * step:(x + 1) * step].ljust(4, b"\0")
        value = struct.unpack(order + "I", chunk)[0] if step == 4 else int.from_bytes(
            chunk[:step], "little" if byte_order == 0 else "big")
        row += bytes(((value & m) >> shift(m)) & 0xFF for m in masks)
    rows.append(bytes(row))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))
open(sys.argv[2], "wb").write(png)
PY
kill -TERM "$morvalen_pid"
echo "saved $out"
