#!/usr/bin/env bash
# The package under a real systemd: boots this machine's own system in a
# container (systemd-nspawn over a throwaway overlay of the root, its own
# loopback-only network), installs the morvalend package there and checks
#  - the installed unit verifies; `systemctl start` returns once READY=1 came,
#    with the caption as status; the server runs as a dynamic user with no
#    capability but CAP_NET_BIND_SERVICE, on web port 8080 (the README's
#    proxy block) with the channel lobby that its first start made, and no
#    access log before the first answer;
#  - a start whose web port is taken fails, the reason in systemctl status;
#  - it answers on both ports with the pages its first start copied,
#    the real logrotate rotates the logs under /var/log/morvalen and the
#    server writes new ones in the same process; the metrics listener's
#    /metrics parses with prometheus_client, /healthz and `morvalenctl
#    status` report health, and
#    `systemctl stop` saves its settings in the state folder and ends as a
#    success;
#  - every end-to-end test binary of BUILD_DIR passes inside the unit's own
#    sandbox, with a denied system call killing the process instead of
#    failing with EPERM (so the filter and the other settings leave nothing
#    of the server's paths broken);
#  - the maintainer scripts: an upgrade restarts a running server, removal
#    stops it and reloads systemd, the state and logs stay; purge removes
#    them, and a new installation starts with the lobby alone; a backup
#    taken before comes back with morvalend --restore.
#   tests/service/systemd_boot_check.sh DEB_DIR BUILD_DIR
# Root only. Nothing of the host changes: every mount lives in a private
# mount namespace and is gone with it.
set -uo pipefail
deb_dir=$(realpath "${1:?usage: $0 DEB_DIR BUILD_DIR}")
build_dir=$(realpath "${2:?usage: $0 DEB_DIR BUILD_DIR}")

if [ -z "${MORVALEN_IN_NAMESPACE:-}" ]; then
  exec env MORVALEN_IN_NAMESPACE=1 unshare --mount --propagation private "$0" "$@"
fi

fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
pass() { echo "ok: $*"; }

# The test binaries name the source tree and the build by absolute paths;
# the guest sees that tree at the same place, wherever the clone lives
# (a clone under /tmp is hidden by the guest's and the unit's private /tmp).
src_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")
[ -d "$src_dir" ] || src_dir=$(dirname "$build_dir")

server_deb=$(ls "$deb_dir"/morvalend_*.deb 2>/dev/null | head -1)
[ -n "$server_deb" ] || { echo "FAIL: no morvalend package in $deb_dir"; exit 1; }

top=$(mktemp -d /tmp/mvboot.XXXXXX)
cleanup() {
  if [ -n "${leader:-}" ]; then
    nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1
  fi
  if [ -n "${nspawn:-}" ]; then
    for _ in $(seq 1 30); do kill -0 "$nspawn" 2>/dev/null || break; sleep 1; done
    kill "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  umount -R "$top" 2>/dev/null
  rmdir "$top" 2>/dev/null
}
trap cleanup EXIT
mount -t tmpfs tmpfs "$top"
mkdir -p "$top/upper" "$top/work" "$top/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$top/root" ||
  { echo "FAIL: no overlay of the root"; exit 1; }
root="$top/root"
cp "$server_deb" "$root/root/morvalend.deb"
# The guest starts with the package installed (its systemd is not up yet).
chroot "$root" dpkg -i /root/morvalend.deb >"$top/dpkg.log" 2>&1 ||
  { cat "$top/dpkg.log"; echo "FAIL: dpkg -i before boot"; exit 1; }

# basic.target: the guest's own server programs (this machine's) stay off.
systemd-nspawn -q -D "$root" -b --register=no --keep-unit --link-journal=no --private-network \
  --bind="$src_dir" \
  --machine="mvboot$$" -- systemd.unit=basic.target >"$top/console.log" 2>&1 &
nspawn=$!

leader=
for _ in $(seq 1 60); do
  leader=$(ps -o pid= --ppid "$nspawn" | tr -d ' ' | head -1)
  if [ -n "$leader" ] && nsenter -t "$leader" -a systemctl is-system-running --wait >/dev/null 2>&1; then
    break
  fi
  [ -n "$leader" ] && [ "$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null)" = degraded ] && break
  sleep 1
done
if [ -z "$leader" ] || ! nsenter -t "$leader" -a systemctl is-system-running >/dev/null 2>&1 &&
   [ "$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null)" != degraded ]; then
  tail -20 "$top/console.log"
  echo "FAIL: the container did not boot"
  exit 1
fi
guest() { nsenter -t "$leader" -a "$@"; }
pass "container booted ($(guest systemctl is-system-running 2>&1))"

unit=/lib/systemd/system/morvalend.service
guest systemd-analyze verify "$unit" && pass "installed unit verifies" || fail "systemd-analyze verify"
[ "$(guest systemctl is-enabled morvalend 2>&1)" = disabled ] &&
  pass "not enabled by the installation" || fail "enabled state: $(guest systemctl is-enabled morvalend 2>&1)"

if timeout 60 nsenter -t "$leader" -a systemctl start morvalend; then
  pass "systemctl start returned (READY=1)"
else
  fail "systemctl start"
  guest journalctl -u morvalend --no-pager | tail -20
fi
status=$(guest systemctl show -P StatusText morvalend)
# English for the journal, unless the system's locale is Japanese.
case "$status" in
  "Morvalen   Web:running   Chat:running"|"Morvalen   Web:稼働中   Chat:稼働中") pass "status: $status" ;;
  *) fail "status: '$status'" ;;
esac
pid=$(guest systemctl show -P MainPID morvalend)
user=$(guest ps -o user= -p "$pid" | tr -d ' ')
cap=$(guest sed -n 's/^CapEff:\s*//p' "/proc/$pid/status")
[ -n "$user" ] && [ "$user" != root ] && pass "runs as dynamic user $user" || fail "user '$user'"
# Bit 10 alone: CAP_NET_BIND_SERVICE.
[ "$cap" = 0000000000000400 ] && pass "capabilities: net_bind_service only" || fail "CapEff $cap"
logs=/var/log/morvalen
[ -z "$(guest sh -c "ls -A $logs/http_log 2>/dev/null")" ] && pass "no access-log file before the first answer" ||
  fail "access log at start: $(guest ls -l $logs/http_log)"
guest morvalenctl channels 2>&1 | grep -q '^lobby' && pass "the first start made the channel lobby" ||
  fail "channels: $(guest morvalenctl channels 2>&1)"
head=$(guest curl -s -m 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/)
[ -n "$head" ] && [ "$head" != 000 ] && pass "web service answers on port 8080 ($head)" || fail "no answer on port 8080"
guest bash -c 'exec 3<>/dev/tcp/127.0.0.1/12000' && pass "chat service accepts on 12000" || fail "chat port"

# The first start made the pages from the installed samples.
page=$(guest curl -s -m 5 http://127.0.0.1:8080/index.htm | iconv -f CP932 -t UTF-8)
grep -q '12000' <<<"$page" && pass "sample pages copied at the first start, served as templates" ||
  fail "index page: $page"

# The real logrotate with the packaged file: the logs move and are
# compressed, the server (signalled, the same process) writes new ones.
log=$logs/http_log
guest sh -c "ls $log/*.txt" >/dev/null 2>&1 && pass "the access log is under $logs" ||
  fail "no access log in $log: $(guest ls -lR /var/log/private 2>&1)"
guest logrotate -f /etc/logrotate.d/morvalen >"$top/logrotate.txt" 2>&1 || fail "logrotate: $(cat "$top/logrotate.txt")"
sleep 1
guest curl -s -m 5 -o /dev/null http://127.0.0.1:8080/after-rotation
[ "$(guest systemctl show -P MainPID morvalend)" = "$pid" ] &&
  guest sh -c "ls $log/*.txt.1.gz >/dev/null && grep -q '/after-rotation,' $log/*.txt" &&
  pass "logrotate: old log compressed, new access log, same process" ||
  fail "rotation: $(guest ls $log) $(cat "$top/logrotate.txt")"

# morvalenctl as root against the running unit (its socket in the unit's
# runtime folder), shown as a transcript.
ctl() {
  echo "# morvalenctl $*"
  guest morvalenctl "$@"
}
ctl status >"$top/ctl.txt" 2>&1 && grep -q "Web:running   Chat:running" "$top/ctl.txt" &&
  pass "morvalenctl status as root" || fail "morvalenctl status: $(cat "$top/ctl.txt")"
sed 's/^/  /' "$top/ctl.txt"
{ echo "# printf 'secret\n' | morvalenctl channel add music --message 'Welcome' --password-stdin"
  printf 'secret\n' | guest morvalenctl channel add music --message 'Welcome' --password-stdin; } \
  >"$top/ctl.txt" 2>&1 && pass "morvalenctl channel add as root" || fail "channel add: $(cat "$top/ctl.txt")"
sed 's/^/  /' "$top/ctl.txt"
# A member logs in with the password, and morvalenctl lists it.
guest bash -c 'exec 3<>/dev/tcp/127.0.0.1/12000
  printf "CMD:\x81\x40SRV\nDAT:\x81\x40music\n\nCMD:\x81\x40LOGIN\nUSER:\x81\x40ann\nPASS:\x81\x40secret\n\n" >&3
  sleep 3' &
member=$!
sleep 1
ctl members >"$top/ctl.txt" 2>&1
grep -q $'^music\tann\t127.0.0.1\t' "$top/ctl.txt" && pass "morvalenctl members: the member with the password" ||
  fail "members: $(cat "$top/ctl.txt")"
sed 's/^/  /' "$top/ctl.txt"
ctl status >"$top/ctl.txt" 2>&1
grep -q '^channel music: 1 member$' "$top/ctl.txt" && pass "morvalenctl status counts the member" ||
  fail "status after the login: $(cat "$top/ctl.txt")"
sed 's/^/  /' "$top/ctl.txt"
ctl channel remove music >"$top/ctl.txt" 2>&1 && pass "morvalenctl channel remove" || fail "remove: $(cat "$top/ctl.txt")"
sed 's/^/  /' "$top/ctl.txt"
wait "$member" 2>/dev/null
ctl channel remove music >"$top/ctl.txt" 2>&1
[ $? = 1 ] && grep -q 'no channel named music' "$top/ctl.txt" && pass "a second remove is refused" ||
  fail "second remove: $(cat "$top/ctl.txt")"
sed 's/^/  /' "$top/ctl.txt"

# An edit of the file survives a restart (the stop does not write over it);
# the edit also turns the metrics listener on.
state=/var/lib/private/morvalen/setting.ini
guest sh -c "printf '\n[edited]\nMSG=by hand\n' >> $state"
guest sed -i 's/^\[General\]\r\?$/&\nMetrics=127.0.0.1:9464\r/' "$state"
guest systemctl restart morvalend || fail "systemctl restart"
guest grep -q '^\[edited\]' "$state" && guest morvalenctl channels | grep -q '^edited' &&
  pass "an edit plus systemctl restart keeps the edit" || fail "edit lost at restart: $(guest cat $state)"
# A save goes beside the edit now, so the stop has nothing to warn of.
guest journalctl -u morvalend --no-pager -o cat | grep -qE 'cannot save the settings file|保存できません' &&
  fail "the stop warned of a save beside the edit" || pass "the stop saved beside the edit with no warning"
pid=$(guest systemctl show -P MainPID morvalend)

# A monitor's view: the scrape parses, health is good, and a stop from
# morvalenctl is no fault.
guest curl -s -m 5 http://127.0.0.1:9464/metrics >"$top/metrics.txt"
guest /usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families as parse
names = {f.name for f in parse(sys.stdin.read())}
sys.exit(0 if {"morvalen_channel_members", "morvalen_refusals", "morvalen_uptime_seconds"} <= names else 1)' \
  <"$top/metrics.txt" && pass "/metrics parses with prometheus_client" ||
  fail "metrics: $(head -20 "$top/metrics.txt")"
[ "$(guest curl -s -m 5 http://127.0.0.1:9464/healthz)" = ok ] && guest morvalenctl status >/dev/null &&
  pass "/healthz ok, morvalenctl status 0" || fail "health while running"
guest morvalenctl web stop >/dev/null 2>&1
guest morvalenctl status >/dev/null && pass "a stop from morvalenctl keeps status 0" ||
  fail "status after web stop"
guest morvalenctl web start >/dev/null 2>&1

# A start whose web port is taken fails, and says why.
guest systemctl stop morvalend
guest systemd-run --unit=mv-squat --quiet /usr/bin/python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8080)); s.listen(); time.sleep(120)'
sleep 1
if timeout 60 nsenter -t "$leader" -a systemctl start morvalend 2>/dev/null; then
  fail "systemctl start succeeded with the web port taken"
else
  guest systemctl status morvalend --no-pager -n 20 >"$top/status.txt" 2>&1
  grep -q 'port 8080' "$top/status.txt" && pass "start fails with the web port taken; status says why" ||
    fail "status: $(cat "$top/status.txt")"
fi
guest systemctl stop mv-squat
guest systemctl reset-failed morvalend
guest systemctl start morvalend || fail "start after the port was freed"
guest systemctl stop morvalend
[ "$(guest systemctl show -P Result morvalend)" = success ] &&
  [ "$(guest systemctl show -P ExecMainStatus morvalend)" = 0 ] &&
  pass "stopped: success, status 0" || fail "stop result"
guest grep -q '^Port=8080' /var/lib/private/morvalen/setting.ini &&
  pass "settings saved in the state folder" || fail "no saved settings"

# The end-to-end binaries inside the same sandbox: the unit with another
# command and state folder, and no SystemCallErrorNumber (SIGSYS kills).
guest sh -c "sed -e 's|^ExecStart=.*|ExecStart=/run/mv-e2e.sh|' -e 's|^Type=notify|Type=oneshot|' \
  -e '/^Restart=/d' -e '/^ExecStartPre=/d' -e '/^SystemCallErrorNumber=/d' -e 's|morvalen\$|morvalen-e2e|' \
  -e '/^\\[Service\\]/a BindPaths=$src_dir' \
  $unit > /run/systemd/system/morvalen-e2e.service && systemctl daemon-reload"
guest sh -c "cat > /run/mv-e2e.sh" <<SCRIPT
#!/bin/sh
cd /tmp
rc=0
for t in $build_dir/*_test; do
  if out=\$(\$t 2>&1); then
    echo "sandboxed \$(basename \$t): passed"
  else
    echo "sandboxed \$(basename \$t): FAILED"; echo "\$out" | grep -E -A12 'Failure|Signal|Death' | head -80; rc=1
  fi
done
exit \$rc
SCRIPT
guest chmod 755 /run/mv-e2e.sh
if timeout 600 nsenter -t "$leader" -a systemctl start morvalen-e2e; then
  pass "end-to-end tests pass inside the unit's sandbox"
else
  fail "end-to-end tests inside the unit's sandbox"
fi
# A failure's own lines too (the assertion's values), not only its name.
guest journalctl -u morvalen-e2e --no-pager -o cat | grep -vE '^(Starting|Finished) |Deactivated' | sed 's/^/  /'

# Package scripts as on an installed system (this machine's policy-rc.d, a
# container's, forbids every service action): an upgrade restarts a running
# server, removal stops it and systemd forgets the unit, and a new
# installation loads it again without enabling it.
guest rm -f /usr/sbin/policy-rc.d
guest systemctl start morvalend
# A backup as root while it runs, restored after the purge below.
guest morvalenctl backup /root/morvalen-backup.tar >"$top/backup.txt" 2>&1 &&
  guest tar tf /root/morvalen-backup.tar | grep -q '^setting.ini$' &&
  pass "morvalenctl backup: $(cat "$top/backup.txt")" || fail "backup: $(cat "$top/backup.txt")"
before=$(guest systemctl show -P MainPID morvalend)
guest dpkg -i /root/morvalend.deb >/dev/null 2>&1 || fail "dpkg -i over itself"
after=$(guest systemctl show -P MainPID morvalend)
[ "$(guest systemctl is-active morvalend)" = active ] && [ "$before" != "$after" ] &&
  pass "upgrade restarted the running server" || fail "upgrade: pid $before -> $after"
guest dpkg -r morvalend >/dev/null 2>&1 && pass "dpkg -r" || fail "dpkg -r"
[ "$(guest systemctl is-active morvalend 2>&1)" != active ] && pass "removal stopped the service" ||
  fail "still running after removal"
# debhelper's removal masks the unit until the package returns or is purged.
load=$(guest systemctl show -P LoadState morvalend)
[ "$load" = masked ] || [ "$load" = not-found ] && pass "removed unit: $load" ||
  fail "removed unit still $load"
guest test -f /var/lib/private/morvalen/setting.ini && pass "state kept after removal" ||
  fail "state gone after removal"
guest sh -c "ls $logs/chat_log/*" >/dev/null 2>&1 && pass "logs kept after removal" ||
  fail "logs gone after removal"
guest dpkg --purge morvalend >/dev/null 2>&1 || fail "dpkg --purge"
guest test ! -e /var/lib/private/morvalen && guest test ! -e /var/lib/morvalen &&
  guest test ! -e /var/log/morvalen && guest test ! -e /var/log/private/morvalen &&
  pass "purge removed the state and the logs" || fail "left after purge: $(guest ls /var/lib/private /var/log/private 2>&1)"
guest dpkg -i /root/morvalend.deb >/dev/null 2>&1 && pass "dpkg -i under systemd" || fail "dpkg -i"
[ "$(guest systemctl is-enabled morvalend 2>&1)" = disabled ] &&
  [ "$(guest systemctl show -P LoadState morvalend)" = loaded ] &&
  [ "$(guest systemctl is-active morvalend 2>&1)" != active ] &&
  pass "new installation: unit loaded, neither enabled nor started" ||
  fail "after install: $(guest systemctl is-enabled morvalend 2>&1)"
guest systemctl start morvalend
[ "$(guest morvalenctl channels 2>&1 | cut -f1)" = lobby ] &&
  pass "after purge and install: the lobby alone" || fail "channels: $(guest morvalenctl channels 2>&1)"
guest systemctl stop morvalend
# The README's restore: the backup taken before the purge comes back.
guest rm /var/lib/morvalen/setting.ini
guest morvalend --settings /var/lib/morvalen/setting.ini --restore /root/morvalen-backup.tar \
  >"$top/restore.txt" 2>&1 || fail "restore: $(cat "$top/restore.txt")"
guest systemctl start morvalend || fail "start after the restore"
guest morvalenctl channels 2>&1 | grep -q '^edited' && guest sh -c "ls $logs/chat_log/music_*" >/dev/null 2>&1 &&
  pass "restored as root: the channels and chat logs are back, the service runs" ||
  fail "after restore: $(guest morvalenctl channels 2>&1) $(cat "$top/restore.txt")"
guest systemctl stop morvalend

if [ "$fails" -eq 0 ]; then echo "systemd boot check: all passed"; else echo "systemd boot check: $fails failed"; exit 1; fi
