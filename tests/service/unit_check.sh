#!/usr/bin/env bash
# The systemd unit as installed: `systemd-analyze verify` passes (the program
# and the man pages it names exist), and the offline security analysis
# scores at most 2.0 (10 = unprotected). Prints the score.
#   tests/service/unit_check.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
limit=2.0
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr --component server >/dev/null

unit=$(find "$dest" -name morvalend.service)
[ -n "$unit" ] || { echo "FAIL: no unit installed"; exit 1; }
grep -q '^ExecStart=/usr/sbin/morvalend ' "$unit" || { echo "FAIL: ExecStart"; cat "$unit"; exit 1; }

# verify looks for ExecStart's program and the Documentation= pages on this
# machine: point both into the install tree.
mkdir -p "$dest/check"
sed "s|^ExecStart=/|ExecStart=$dest/|" "$unit" >"$dest/check/morvalend.service"
if ! MANPATH="$dest/usr/share/man" systemd-analyze verify "$dest/check/morvalend.service"; then
  echo "FAIL: systemd-analyze verify"
  exit 1
fi
echo "ok: systemd-analyze verify"

report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
score=$(sed -n 's/.*Overall exposure level for morvalend.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$score" ]; then
  echo "FAIL: no score in the analysis"
  echo "$report"
  exit 1
fi
echo "systemd-analyze security --offline=yes: exposure $score (at most $limit)"
if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
  grep '✗' <<<"$report" || true
  echo "FAIL: exposure $score above $limit"
  exit 1
fi
echo "ok: security score"
