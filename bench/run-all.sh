#!/usr/bin/env bash
# Every benchmark in one run: bench/run-all.sh [BUILD_DIR]. Each one can also
# be run alone; see the README's developer section.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
status=0
run() { echo; echo "=== $*"; "$@" || status=1; }
run "$build/kanji_bench"
run "$here/http_bench" "$build"
run "$here/chat_fanout" "$build"
run "$here/door_fanout" "$build"
run "$build/roomlog_bench"
exit $status
