#!/usr/bin/env bash
# Every benchmark in one run: bench/run-all.sh [BUILD_DIR]. Each one can also
# be run alone; see the README's developer section. At the end one table
# gives every ratio of the run against its goal.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
status=0
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
export BENCH_SUMMARY=$summary
run() { echo; echo "=== $* (load $(cut -d' ' -f1 /proc/loadavg))"; "$@" || status=1; }

kanji=$(mktemp)
run "$build/kanji_bench" | tee "$kanji"
# Its own table: "label  ours MB/s  iconv MB/s  ratio  goal  verdict".
awk '/^ours \/ iconv/ { on = 1; next }
     on && NF >= 6 && $(NF - 2) ~ /x$/ {
       label = $1; for (i = 2; i <= NF - 5; i++) label = label " " $i
       printf "%s (ours / iconv)\t%s MB/s\ticonv %s MB/s\t%s\t>= %s\t%s\t\n", label, $(NF - 4), $(NF - 3), $(NF - 2), $(NF - 1), $NF == "met" ? "met" : "MISSED"
     }' "$kanji" >>"$summary"
rm -f "$kanji"
run "$here/http_bench" "$build"
run "$here/chat_fanout" "$build"
# ngIRCd does not finish setting up 5,000 members within its 120 s per run:
# InspIRCd is the peer there.
N=5000 M=100 IDLE=0 PEERS=inspircd run "$here/chat_fanout" "$build"
run "$here/door_fanout" "$build"
run "$build/door_refs_bench"
run "$here/chans_bench" "$build"
run "$build/roomlog_bench"
run "$build/search_bench"
run "$here/share_upload" "$build"
run "$here/chat_page_lighthouse" "$build"

echo
echo "=== every ratio against its goal ($(date -u '+%Y-%m-%d %H:%M UTC'), nproc $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg))"
# A row: work, ours, best peer, ours / peer, goal, verdict, note, and where
# a floor server ran, the floor and ours / floor.
awk -F'\t' '
  BEGIN { printf "| %-46s | %-14s | %-24s | %-7s | %-16s | %-7s | %-8s | %-15s | %s\n", "work", "ours", "best peer", "/peer", "floor", "/floor", "goal", "verdict", "note"
          printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", "------------------------------------------------", "----------------", "--------------------------", "---------", "------------------", "---------", "----------", "-----------------", "------" }
  NF >= 6 { printf "| %-46s | %-14s | %-24s | %-7s | %-16s | %-7s | %-8s | %-15s | %s\n", $1, $2, $3, $4, (NF >= 8 ? $8 : "-"), (NF >= 9 ? $9 : "-"), $5, $6, $7
            if ($6 != "met") missed++ }
  END { printf "%d goal(s) not met\n", missed + 0 }' "$summary"
exit $status
