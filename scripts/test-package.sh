#!/usr/bin/env bash
# Installs build-package/replybot_*.deb on this machine with dpkg -i and
# checks the installed bot: its files and their modes, the unit (systemd-
# analyze verify and security), and the installed replybot finding its
# private library, reading /etc/replybot/replybot.conf, logging in to the
# loopback server, answering, and logging out on SIGTERM. dpkg --purge
# undoes it all at the end, also when a check fails.
#
#   scripts/test-package.sh BUILD_DIR
# BUILD_DIR is a Linux build with msn_server and msn_contact in bin/.
#
# Meant for a throw-away machine (CI) or one where replybot is not
# installed: it refuses to touch an installed replybot.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(cd "${1:?usage: scripts/test-package.sh BUILD_DIR}" && pwd)/bin"
deb="$(ls "$root"/build-package/replybot_*.deb)"
[ "$(id -u)" -eq 0 ] || { echo "test-package: needs root (dpkg -i)" >&2; exit 2; }
if dpkg-query -W -f='${Status}' replybot 2>/dev/null | grep -q installed; then
  echo "test-package: replybot is installed here already; not touching it" >&2
  exit 2
fi

work="$(mktemp -d)"
pids=()
passed=0
failed=0
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  dpkg --purge replybot >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
check() {  # check NAME COMMAND...: one result line each
  if "${@:2}"; then
    echo "ok: $1"
    passed=$((passed + 1))
  else
    echo "FAILED: $1"
    failed=$((failed + 1))
  fi
}
# Waits up to 20 s for the extended regular expression $2 in file $1.
wait_for() {
  for _ in $(seq 200); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "  not seen in $1: $2" >&2
  sed 's/^/  | /' "$1" >&2 || true
  return 1
}

echo "== dpkg -i $(basename "$deb")"
dpkg -i "$deb"
libdir="/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/replybot"
conf=/etc/replybot/replybot.conf
unit="$(dpkg -L replybot | grep '/systemd/system/replybot\.service$')"
check "the files are where they belong" test -x /usr/bin/replybot -a -f "$libdir/libMultiChat.so" \
  -a -f "$unit" -a -f /usr/share/doc/replybot/copyright -a -f /usr/share/man/man1/replybot.1.gz
check "the settings file is root's alone (0600)" test "$(stat -c '%a %U %G' "$conf")" = "600 root root"
check "the settings file is a conffile" grep -q "^ $conf " <(dpkg-query -W -f='${Conffiles}\n' replybot)
check "every key in the settings file is commented" test -z "$(grep -Ev '^[[:space:]]*(#|$)' "$conf")"
check "installed, not enabled" test ! -e /etc/systemd/system/multi-user.target.wants/replybot.service
check "the unit verifies" systemd-analyze verify "$unit"
template="$(dpkg -L replybot | grep '/systemd/system/replybot@\.service$')"
# Made from replybot.service at build time: the same but for the name of
# the settings file.
same_but_the_file() {
  diff <(sed -e 's|/etc/replybot/%i\.conf|/etc/replybot/replybot.conf|' -e 's| (%i)$||' "$template") "$unit"
}
check "replybot@.service is replybot.service reading /etc/replybot/%i.conf" same_but_the_file
cp "$template" "$work/replybot@helpdesk.service"
check "an instance of it verifies" systemd-analyze verify "$work/replybot@helpdesk.service"
systemd-analyze security --offline=yes "$unit" >"$work/security.txt" 2>&1 || true
echo "  $(tail -n 1 "$work/security.txt")"

echo "== the installed replybot against the loopback server"
cat >"$work/accounts.txt" <<ACCOUNTS
bot@example.com b0t-Pa55 Quilmora
alice@example.com alice-pw Alice
ACCOUNTS
mkfifo "$work/ready"
"$bin/msn_server" --trace --accounts "$work/accounts.txt" >"$work/ready" 2>"$work/server.log" &
pids+=($!)
exec 3<"$work/ready"
read -r -t 20 -u 3 ready
dispatch="${ready#*dispatch=}"
dispatch="${dispatch%% *}"

# The settings as an administrator writes them: the keys uncommented.
sed -i -e 's/^#account = .*/account = bot@example.com/' -e 's/^#password = .*/password = b0t-Pa55/' "$conf"
# As the unit runs it: standard input /dev/null, output to the journal
# (here files), no library setting in the environment but the server.
env -i PATH=/usr/bin:/bin MULTICHAT_MSN_SERVER="$dispatch" MULTICHAT_LOG=info \
  /usr/bin/replybot --config "$conf" </dev/null >"$work/bot.out" 2>"$work/bot.err" &
bot=$!
pids+=("$bot")
check "it logs in" wait_for "$work/server.log" '^\[ns bot@example\.com\] < CHG [0-9]+ NLN'
check "it loaded the installed library" grep -q "$libdir/libMultiChat.so" "/proc/$bot/maps"
check "no warning about the settings file" test ! -s "$work/bot.err" -o -z "$(grep -v '^multichat:' "$work/bot.err")"

mkfifo "$work/contact"
MULTICHAT_MSN_SERVER="$dispatch" MSN_CONTACT_ACCOUNT=alice@example.com MSN_CONTACT_PASSWORD=alice-pw \
  "$bin/msn_contact" bot@example.com <"$work/contact" >"$work/contact.out" 2>&1 &
pids+=($!)
exec 4>"$work/contact"
echo "名字" >&4
check "it answers" wait_for "$work/contact.out" '^<bot@example\.com> 我的名字叫Quilmora$'
echo "/quit" >&4
exec 4>&-

kill -TERM "$bot"
status=0
wait "$bot" || status=$?
check "SIGTERM ends it with status 0" test "$status" -eq 0
check "SIGTERM logs it out" wait_for "$work/server.log" '^\[ns bot@example\.com\] < OUT'
check "the console: log-in lines first" test "$(head -n 3 "$work/bot.out")" = "$(printf '帳號:bot@example.com\n密碼:*************\n登入中...請稍後')"
check "the console: the message shown" grep -q '^從 alice@example.com 來的訊息 : 名字$' "$work/bot.out"
check "the console: 離線中 last" test "$(tail -n 1 "$work/bot.out")" = 離線中
check "the password is shown nowhere" test -z "$(grep -l b0t-Pa55 "$work/bot.out" "$work/bot.err" "$work/server.log")"

echo "== dpkg --purge replybot"
dpkg --purge replybot
check "purged: nothing left" test ! -e /usr/bin/replybot -a ! -e "$libdir" -a ! -e /etc/replybot -a ! -e "$unit" \
  -a ! -e "$template"

echo "package: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
