#!/usr/bin/env bash
# The Debian packages of `make deb`: their file lists, their dependencies
# (no Qt for the server), the maintainer scripts, lintian without errors, and
# the packaged server started from an unpacked tree.
#   tests/service/deb_check.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
server="$build/morvalend_${version}_${arch}.deb"
gui="$build/morvalen_${version}_${arch}.deb"
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
pass() { echo "ok: $*"; }

for deb in "$server" "$gui"; do
  [ -f "$deb" ] || { echo "FAIL: $deb was not built"; exit 1; }
done

# Files only (folders follow from them), sorted.
files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }

expect_files() {
  local deb=$1; shift
  local want got
  want=$(printf '%s\n' "$@" | sort)
  got=$(files_of "$deb")
  if [ "$want" = "$got" ]; then
    pass "$(basename "$deb"): file list"
  else
    fail "$(basename "$deb"): file list differs (< expected, > packaged)"
    diff <(echo "$want") <(echo "$got") || true
  fi
}

expect_files "$server" \
  /etc/logrotate.d/morvalen \
  /lib/systemd/system/morvalend.service \
  /usr/sbin/morvalend \
  /usr/sbin/morvalenctl \
  /usr/share/doc/morvalend/changelog.gz \
  /usr/share/doc/morvalend/copyright \
  /usr/share/lintian/overrides/morvalend \
  /usr/share/man/man5/morvalen-settings.5.gz \
  /usr/share/man/man8/morvalend.8.gz \
  /usr/share/man/man8/morvalenctl.8.gz \
  /usr/share/morvalen/first-setting.ini \
  /usr/share/morvalen/public_html/chat.css \
  /usr/share/morvalen/public_html/chat.htm \
  /usr/share/morvalen/public_html/chat.js \
  /usr/share/morvalen/public_html/favicon.ico \
  /usr/share/morvalen/public_html/favicon.svg \
  /usr/share/morvalen/public_html/index.htm \
  /usr/share/morvalen/public_html/lang.js \
  /usr/share/morvalen/public_html/share.css \
  /usr/share/morvalen/public_html/share.js \
  /usr/share/morvalen/system_html/400.htm \
  /usr/share/morvalen/system_html/403.htm \
  /usr/share/morvalen/system_html/404.htm \
  /usr/share/morvalen/system_html/503.htm

expect_files "$gui" \
  /usr/bin/morvalen \
  /usr/share/applications/morvalen.desktop \
  /usr/share/doc/morvalen/changelog.gz \
  /usr/share/doc/morvalen/copyright \
  /usr/share/icons/hicolor/256x256/apps/morvalen.png \
  /usr/share/icons/hicolor/64x64/apps/morvalen.png \
  /usr/share/man/man1/morvalen.1.gz

server_depends=$(dpkg-deb -f "$server" Depends)
gui_depends=$(dpkg-deb -f "$gui" Depends)
echo "morvalend Depends: $server_depends"
echo "morvalen Depends: $gui_depends"
if grep -qi 'qt' <<<"$server_depends"; then fail "the server package pulls in Qt"; else pass "no Qt for the server"; fi
for want in 'libc6' 'media-types'; do
  grep -q "$want" <<<"$server_depends" && pass "server depends on $want" || fail "server lacks $want"
done
# The manager's notify protocol is spoken by the server itself.
if grep -q 'libsystemd' <<<"$server_depends"; then fail "the server pulls in libsystemd"; else pass "no libsystemd for the server"; fi
for want in 'libqt6widgets6' 'qt6-translations-l10n' "morvalend (= $version)"; do
  grep -qF "$want" <<<"$gui_depends" && pass "window program depends on $want" || fail "window program lacks $want"
done

# Maintainer scripts: present, executable, valid shell, and they reload systemd.
ctrl=$(mktemp -d)
trap 'rm -rf "$ctrl"' EXIT
dpkg-deb -e "$server" "$ctrl/server"
for script in postinst prerm postrm; do
  if [ -x "$ctrl/server/$script" ] && sh -n "$ctrl/server/$script"; then
    pass "server $script"
  else
    fail "server $script missing or not valid shell"
  fi
done
grep -q 'daemon-reload' "$ctrl/server/postinst" && grep -q 'daemon-reload' "$ctrl/server/postrm" \
  && pass "systemd reloaded on install and removal" || fail "no daemon-reload"
if dpkg-deb -e "$gui" "$ctrl/gui" && ls "$ctrl/gui" | grep -qE '^(postinst|prerm|postrm)$'; then
  fail "the window program's package has maintainer scripts"
fi

# The packaged unit names the packaged program.
dpkg-deb -x "$server" "$ctrl/root"
unit_file="$ctrl/root/lib/systemd/system/morvalend.service"
if grep -qx 'ExecStart=/usr/sbin/morvalend --require-all --settings %S/morvalen/setting.ini --control %t/morvalen/control' \
    "$unit_file"; then
  pass "unit starts /usr/sbin/morvalend"
else
  fail "unit's ExecStart"
fi
# Its first settings come from a file the package ships; logrotate's file
# is a conffile.
first=$(sed -n 's|^ExecStartPre=.* cp \([^ ]*\) .*|\1|p' "$unit_file")
[ -n "$first" ] && [ -f "$ctrl/root$first" ] && grep -q '^\[lobby\]' "$ctrl/root$first" &&
  pass "first settings $first shipped" || fail "first settings '$first'"
dpkg-deb -e "$server" "$ctrl/control"
grep -qx /etc/logrotate.d/morvalen "$ctrl/control/conffiles" && pass "logrotate file is a conffile" ||
  fail "conffiles: $(cat "$ctrl/control/conffiles" 2>&1)"
# Unpacked anywhere, the stripped server runs.
if "$ctrl/root/usr/sbin/morvalend" --version | grep -q "Morvalen $version"; then
  pass "unpacked server runs"
else
  fail "unpacked server does not run"
fi
if file "$ctrl/root/usr/sbin/morvalend" | grep -q 'not stripped'; then fail "server not stripped"; fi
if "$ctrl/root/usr/sbin/morvalenctl" --version | grep -q "morvalenctl $version"; then
  pass "unpacked morvalenctl runs"
else
  fail "unpacked morvalenctl does not run"
fi

# Lintian: no error (warnings are printed for the reader).
if lintian --fail-on error "$server" "$gui"; then
  pass "lintian: no error"
else
  fail "lintian reported errors"
fi

[ "$fails" -eq 0 ] && echo "deb check: all passed" || { echo "deb check: $fails failed"; exit 1; }
