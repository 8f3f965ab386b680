#!/usr/bin/env bash
# The package under real systemd: boots a Debian container (debootstrap,
# then systemd-nspawn -b, systemd as its init), installs
# build-package/replybot_*.deb in it and checks the unit: `systemctl start`
# returns, and `is-active` says active, only once the bot is online (the
# loopback server, on this machine's network, which the container shares);
# the status line across a server restart; the journal's priorities;
# `systemctl stop` logging the bot out. Prints `systemd-analyze security`.
# Then several bots as instances of replybot@.service, an upgrade to a
# newer version with them running, and a purge
# (scripts/test-nspawn-instances.sh); then the upgrade from the last
# release, built from its tree in git (scripts/test-nspawn-release-upgrade.sh).
#
#   scripts/test-nspawn.sh BUILD_DIR
# BUILD_DIR is a Linux build with msn_server in bin/. The container's root
# is kept in build-nspawn/root for the next run; the container is stopped
# at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:?usage: scripts/test-nspawn.sh BUILD_DIR}" && pwd)/bin"
deb="$(ls "$root"/build-package/replybot_*.deb)"
base="$root/build-nspawn"
machine="$base/root"
"$root/scripts/install-deps.sh" nspawn

if [ ! -x "$machine/lib/systemd/systemd" ]; then
  # The archive this machine's apt uses, so that a local mirror or proxy
  # serves the container too.
  mirror="$("$root/scripts/apt-mirror.sh")" || {
    echo "nspawn: no Debian archive with the component main in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list; debootstrap needs one" >&2
    exit 1
  }
  echo "nspawn: debootstrap of a bookworm root in $machine from $mirror (a few minutes)"
  rm -rf "$machine"
  mkdir -p "$base"
  nice debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$machine" \
    "$mirror" >"$base/debootstrap.log" 2>&1 || {
    tail -n 20 "$base/debootstrap.log" >&2
    exit 1
  }
fi

work="$(mktemp -d)"
pids=()
container=""
passed=0
failed=0
cleanup() {
  if [ -n "$container" ]; then
    kill -TERM "$container" 2>/dev/null || true  # an orderly shut-down of the container
    for _ in $(seq 100); do kill -0 "$container" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$container" 2>/dev/null || true
  fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
check() {
  if "${@:2}"; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAILED: $1"
    failed=$((failed + 1))
  fi
}
within() {  # within SECONDS COMMAND...: true once COMMAND is
  local tenths=$(($1 * 10))
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

echo "== booting the container"
systemd-nspawn -q -D "$machine" --register=no --keep-unit --console=passive -b >"$work/boot.log" 2>&1 &
container=$!
init=""
for _ in $(seq 300); do
  init="$(pgrep -P "$container" -x systemd || true)"
  [ -n "$init" ] && break
  sleep 0.1
done
[ -n "$init" ] || { echo "nspawn: the container did not start" >&2; cat "$work/boot.log" >&2; exit 1; }
inside() { nsenter -t "$init" -a "$@"; }
status() { inside systemctl show -p StatusText --value replybot; }
status_is() { [[ "$(status)" =~ $1 ]]; }
state_is() { [ "$(inside systemctl is-active replybot || true)" = "$1" ]; }
outs() { grep -c '^\[ns bot@example\.com\] < OUT' "$work/server.log" || true; }
online_in_trace() { grep -Eq '^\[ns bot@example\.com\] < CHG [0-9]+ NLN' "$work/server.log"; }
for _ in $(seq 300); do
  state="$(inside systemctl is-system-running 2>/dev/null || true)"
  [ "$state" = running ] || [ "$state" = degraded ] && break
  sleep 0.1
done
echo "  system: $state"

echo "== installing $(basename "$deb")"
# What an earlier run that failed may have left: the package, the bots'
# settings files, enabled instances.
inside dpkg --purge replybot >/dev/null 2>&1 || true
rm -rf "$machine/etc/replybot" "$machine/etc/systemd/system/replybot.service.d" \
  "$machine/etc/systemd/system/replybot@.service.d"
find "$machine/etc/systemd/system" -name 'replybot@*.service' -delete
cp "$deb" "$machine/var/tmp/replybot.deb"
inside dpkg -i /var/tmp/replybot.deb >/dev/null
check "installed, not started" state_is inactive

cat >"$work/accounts.txt" <<ACCOUNTS
bot@example.com b0t-Pa55 Quilmora
alice@example.com alice-pw Alice
helpdesk@example.com helpdesk-pw Helpdesk
club@example.com club-pw Club
spare@example.com spare-pw Spare
ACCOUNTS
ports=(--dispatch-port 0 --notification-port 0 --switchboard-port 0)
start_server() {  # start_server [ports...]: the server's pid in $server, its dispatch port in $dispatch
  rm -f "$work/ready"
  mkfifo "$work/ready"
  "$bin/msn_server" --trace --accounts "$work/accounts.txt" "$@" >"$work/ready" 2>>"$work/server.log" &
  server=$!
  pids+=("$server")
  exec 3<"$work/ready"
  read -r -t 20 -u 3 ready
  exec 3<&-
}
start_server "${ports[@]}"
dispatch="${ready#*dispatch=}"
dispatch="${dispatch%% *}"
notification="${ready#*notification=}"
notification="${notification%% *}"
switchboard="${ready#*switchboard=}"
switchboard="${switchboard%% *}"
ports=(--dispatch-port "${dispatch#*:}" --notification-port "${notification#*:}"
  --switchboard-port "${switchboard#*:}")

sed -i -e 's/^#account = .*/account = bot@example.com/' -e 's/^#password = .*/password = b0t-Pa55/' \
  "$machine/etc/replybot/replybot.conf"
mkdir -p "$machine/etc/systemd/system/replybot.service.d"
printf '[Service]\nEnvironment=MULTICHAT_MSN_SERVER=%s\n' "$dispatch" \
  >"$machine/etc/systemd/system/replybot.service.d/server.conf"
inside systemctl daemon-reload

echo "== systemctl start with the server down"
kill -TERM "$server"
wait "$server" 2>/dev/null || true
inside systemctl start --no-block replybot
check "the status says it waits to log in again" within 30 status_is '^connection lost; logging in again in [0-9]+ s$'
check "is-active says activating meanwhile" state_is activating
start_server "${ports[@]}"
check "active once online" within 30 state_is active
check "the server saw it online" online_in_trace
check "status: online" status_is '^online as bot@example\.com$'
inside systemctl status --no-pager replybot | sed 's/^/  | /' || true

echo "== the server killed and started again"
kill -KILL "$server"
wait "$server" 2>/dev/null || true
check "the status says it logs in again" within 30 status_is 'logging in again'
echo "  status: $(status)"
start_server "${ports[@]}"
check "online again" within 30 status_is '^online as bot@example\.com$'
check "active throughout" state_is active

echo "== journal"
inside journalctl -u replybot --no-pager -o cat -p warning >"$work/warnings.txt" || true
check "journalctl -p warning shows the library's warnings" grep -q '^multichat: warning: ' "$work/warnings.txt"
check "and not the console lines" test -z "$(grep '帳號' "$work/warnings.txt")"

echo "== systemctl stop"
before="$(outs)"
inside systemctl stop replybot
logged_out() { [ "$(outs)" -gt "$before" ]; }
check "stop logs it out" within 20 logged_out
check "it ended with status 0" test "$(inside systemctl show -p ExecMainStatus --value replybot)" = 0
inside journalctl -b -u replybot --no-pager -o short-monotonic | sed 's/^/  | /' | tail -n 25
echo "== systemd-analyze security"
inside systemd-analyze security --no-pager replybot.service | tail -n 1


source "$root/scripts/test-nspawn-instances.sh"
source "$root/scripts/test-nspawn-release-upgrade.sh"

rm -f "$machine"/var/tmp/replybot*.deb
rm -rf "$machine/etc/replybot" "$machine/etc/systemd/system/replybot.service.d"
echo "nspawn: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
