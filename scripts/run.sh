#!/usr/bin/env bash
# `make run`: starts the built morvalend on the live folder RUN_DIR, whose
# settings, pages and logs stay when the build folder is cleaned.
#   scripts/run.sh BUILD_DIR RUN_DIR [--print-url]
# The first run makes RUN_DIR/setting.ini (web port 8080, channel lobby), or
# takes over the settings and logs that an older `make run` left in BUILD_DIR.
# build/setting.ini becomes a link to it, so that morvalenctl finds the
# server. --print-url prints the address to open and exits.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR RUN_DIR [--print-url]}
live=${2:?usage: $0 BUILD_DIR RUN_DIR [--print-url]}
# The server starts in the live folder: the build folder as it is from here.
build=$(realpath "$build")
mkdir -p "$live"
live=$(realpath "$live")
ini="$live/setting.ini"

if [ ! -e "$ini" ] && [ -e "$build/setting.ini" ]; then
  for f in setting.ini chat_log http_log; do
    [ -e "$build/$f" ] && [ ! -e "$live/$f" ] && mv "$build/$f" "$live/$f"
  done
  echo "moved the settings and logs of $build to $live"
fi
if [ ! -e "$ini" ]; then
  printf '[WebSrv]\r\nPort=8080\r\n\r\n[lobby]\r\nMSG=\r\nPASS=\r\n' >"$ini"
  echo "made $ini: web port 8080, channel lobby"
fi

# morvalenctl (and morvalend) without --settings look beside the program.
if [ ! -e "$build/setting.ini" ] || [ -L "$build/setting.ini" ]; then
  ln -sfn "$ini" "$build/setting.ini"
fi

# [WebSrv]'s Port and Address as the server reads them (keys in any case).
key() {
  tr -d '\r' <"$ini" | awk -v want="$1" -F= '
    /^\[/ { sec = tolower($0); next }
    sec == "[websrv]" && tolower($1) == tolower(want) { sub(/^[^=]*=/, ""); print; exit }'
}
port=$(key Port)
port=${port:-80}
address=$(key Address)
if [ -z "$address" ]; then
  # Every address: the first of this machine's LAN addresses.
  address=$(hostname -I 2>/dev/null | cut -d' ' -f1)
  address=${address:-localhost}
fi
echo "chat from a browser: http://$address:$port/"
[ "${3:-}" = --print-url ] && exit 0
cd "$live"
exec "$build/morvalend" --settings "$ini"
