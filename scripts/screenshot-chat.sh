#!/usr/bin/env bash
# Screenshots of the browser chat page for the README, at desktop and phone
# width, taken by the browser test while it chats (headless Chromium).
#   scripts/screenshot-chat.sh [BUILD_DIR] [OUT_DIR]
# Defaults: build/ and BUILD_DIR/; writes chat-desktop.png, chat-phone.png,
# chat-phone-dark.png (dark mode) and chat-unread-tab.png (a hidden tab's
# title and icon with the unread count), the README's pictures in docs/.
# Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-$build}
[ -x "$build/morvalend" ] || { echo "no $build/morvalend: build first (make build)" >&2; exit 1; }
# Debian's Python: the one that has selenium.
exec /usr/bin/python3 tests/browser/chat_page_test.py --daemon "$build/morvalend" --shots "$out"
