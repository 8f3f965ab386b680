# shellcheck shell=bash disable=SC2154  # work, machine, deb, dispatch: the sourcing script's
# Sourced by scripts/test-nspawn.sh, in the booted container with the
# package installed and msn_server running: several bots as instances of
# replybot@.service, a missing and a bad settings file, an upgrade to a
# newer version of the package with two bots running, and a purge.
#
# The newer version is this build repacked with dpkg-deb under its version
# with +test1 added: the same files, so what it tests is what dpkg and the
# maintainer scripts do on an upgrade (the settings files, the restarts),
# not a change in the program.

unit_status() { inside systemctl show -p StatusText --value "replybot@$1"; }
unit_prop() { inside systemctl show -p "$2" --value "replybot@$1"; }
unit_state() { inside systemctl is-active "replybot@$1" || true; }
online_as_itself() { [ "$(unit_state "$1")" = active ] && [ "$(unit_status "$1")" = "online as $1@example.com" ]; }
outs_of() { grep -c "^\[ns $1@example\.com\] < OUT" "$work/server.log" || true; }
logins_of() { grep -Ec "^\[ns $1@example\.com\] < CHG [0-9]+ NLN" "$work/server.log" || true; }
# The bot's own lines in the journal (its identifier is the unit's name).
own_lines() { inside journalctl -b -u "replybot@$1" -t "replybot@$1" --no-pager -o cat; }
write_settings() {  # write_settings NAME: /etc/replybot/NAME.conf, as an administrator would
  (umask 077 && printf '# %s\naccount = %s@example.com\npassword = %s-pw\nmsn_server = %s\n' \
    "The $1 bot" "$1" "$1" "$dispatch" >"$machine/etc/replybot/$1.conf")
}
show_status() {
  inside systemctl status --no-pager "$@" | sed 's/^/  | /' || true
}

echo "== several bots: replybot@helpdesk, replybot@club, replybot@spare"
for name in helpdesk club spare; do write_settings "$name"; done
inside systemctl enable --now replybot@helpdesk replybot@club replybot@spare 2>/dev/null
check "replybot@helpdesk is online as helpdesk@example.com" online_as_itself helpdesk
check "replybot@club is online as club@example.com" online_as_itself club
check "replybot@spare is online as spare@example.com" online_as_itself spare
inside systemctl stop replybot@spare
check "replybot@spare stopped" test "$(unit_state spare)" = inactive
journal_of_one() {  # its own console lines, none of the other bots'
  local lines
  lines="$(inside journalctl -b -u replybot@helpdesk --no-pager -o cat)"
  grep -q '^帳號:helpdesk@example\.com$' <<<"$lines" && ! grep -Eq 'club@|spare@' <<<"$lines"
}
check "journalctl -u replybot@helpdesk shows that bot alone" journal_of_one
inside systemctl list-units --no-pager --all 'replybot@*' | sed 's/^/  | /'
show_status replybot@helpdesk replybot@club

echo "== an instance without its settings file, and one with a bad file"
printf 'account = broken@example.com\npassword\n' >"$machine/etc/replybot/broken.conf"
chmod 0600 "$machine/etc/replybot/broken.conf"
for name in nosuch broken; do
  inside systemctl start "replybot@$name" 2>/dev/null || true
  check "replybot@$name failed at once, status 2, no restart" test \
    "$(unit_state "$name") $(unit_prop "$name" Result) $(unit_prop "$name" NRestarts)" = "failed exit-code 0"
  check "replybot@$name: the check failed it before the bot started" \
    test "$(unit_prop "$name" ExecMainStartTimestampMonotonic)" = 0
  show_status "replybot@$name"
done
names_the_file() { [ "$(own_lines nosuch | grep -c '/etc/replybot/nosuch\.conf')" = 1 ]; }
check "one journal line names /etc/replybot/nosuch.conf" names_the_file
check "replybot@broken: no log-in attempt" test -z "$(grep 'broken@example' "$work/server.log")"
inside systemctl reset-failed 'replybot@*'
rm -f "$machine/etc/replybot/broken.conf"

newer_version="$(dpkg-deb -f "$deb" Version)+test1"
echo "== upgrade to $newer_version with two bots running"
newer="$work/newer"
dpkg-deb -R "$deb" "$newer"
sed -i "s/^Version: .*/Version: $newer_version/" "$newer/DEBIAN/control"
dpkg-deb --root-owner-group -b "$newer" "$machine/var/tmp/replybot-newer.deb" >/dev/null
settings_files() { (cd "$machine/etc/replybot" && stat -c '%n %a %U:%G %s' ./* && sha256sum ./*); }
settings_files >"$work/settings-before.txt"
declare -A pid_before outs_before logins_before online_after
for name in helpdesk club spare; do
  pid_before[$name]="$(unit_prop "$name" MainPID)"
  outs_before[$name]="$(outs_of "$name")"
  logins_before[$name]="$(logins_of "$name")"
done
bot_logins_before="$(grep -Ec '^\[ns bot@example\.com\] < CHG [0-9]+ NLN' "$work/server.log" || true)"
started="$(date +%s%N)"
inside env DEBIAN_FRONTEND=noninteractive dpkg -i /var/tmp/replybot-newer.deb </dev/null >"$work/upgrade.txt" 2>&1 &
dpkg_pid=$!
back_online() { [ "$(unit_prop "$1" MainPID)" != "${pid_before[$1]}" ] && online_as_itself "$1"; }
# Each bot's time to "online as ..." again, while dpkg runs and up to 30 s
# after it ends.
dpkg_ended=""
while :; do
  for name in helpdesk club; do
    [ -z "${online_after[$name]:-}" ] && back_online "$name" && online_after[$name]="$(date +%s%N)"
  done
  [ -n "${online_after[helpdesk]:-}" ] && [ -n "${online_after[club]:-}" ] && break
  if [ -z "$dpkg_ended" ] && ! kill -0 "$dpkg_pid" 2>/dev/null; then dpkg_ended="$(date +%s%N)"; fi
  [ -n "$dpkg_ended" ] && [ $(($(date +%s%N) - dpkg_ended)) -gt 30000000000 ] && break
  sleep 0.1
done
dpkg_status=0
wait "$dpkg_pid" || dpkg_status=$?
[ -n "$dpkg_ended" ] || dpkg_ended="$(date +%s%N)"
sed 's/^/  | /' "$work/upgrade.txt"
seconds() { awk -v ns="$(($1 - started))" 'BEGIN { printf "%.1f s", ns / 1e9 }'; }
echo "  dpkg -i returned after $(seconds "$dpkg_ended")"
for name in helpdesk club; do
  if [ -n "${online_after[$name]:-}" ]; then
    echo "  replybot@$name online as $name@example.com again $(seconds "${online_after[$name]}") after dpkg -i began"
  else
    echo "  replybot@$name not online again on a new process"
  fi
done
check "dpkg -i of the newer version succeeded" test "$dpkg_status" -eq 0
check "it is $newer_version now" test "$(inside dpkg-query -W -f='${Version}' replybot)" = "$newer_version"
check "no conffile question" test -z "$(grep -i 'configuration file' "$work/upgrade.txt")"
settings_files >"$work/settings-after.txt"
check "every settings file byte for byte as it was" cmp -s "$work/settings-before.txt" "$work/settings-after.txt"
for name in helpdesk club; do
  relogged() {
    [ "$(outs_of "$name")" -eq $((outs_before[$name] + 1)) ] &&
      [ "$(logins_of "$name")" -eq $((logins_before[$name] + 1)) ]
  }
  check "replybot@$name logged out and in again" relogged
  check "replybot@$name active, online as $name@example.com" online_as_itself "$name"
  check "replybot@$name runs the new binary" \
    test "$(inside readlink "/proc/$(unit_prop "$name" MainPID)/exe")" = /usr/bin/replybot
done
check "replybot@spare, stopped, stays stopped" \
  test "$(unit_state spare) $(logins_of spare)" = "inactive ${logins_before[spare]}"
check "replybot.service, stopped, stays stopped" test "$(inside systemctl is-active replybot || true) $(
  grep -Ec '^\[ns bot@example\.com\] < CHG [0-9]+ NLN' "$work/server.log" || true)" = "inactive $bot_logins_before"

echo "== dpkg --purge replybot with two bots running"
for name in helpdesk club; do outs_before[$name]="$(outs_of "$name")"; done
inside dpkg --purge replybot 2>&1 | sed 's/^/  | /'
for name in helpdesk club; do
  logged_out_once() { [ "$(outs_of "$name")" -eq $((outs_before[$name] + 1)) ]; }
  check "replybot@$name stopped, logged out" logged_out_once
done
libdir="$(inside sh -c 'echo /usr/lib/*/replybot')"
check "the package's files are gone" test ! -e "$machine/usr/bin/replybot" -a ! -e "$machine$libdir" \
  -a ! -e "$machine/lib/systemd/system/replybot.service" -a ! -e "$machine/lib/systemd/system/replybot@.service" \
  -a ! -e "$machine/etc/replybot/replybot.conf"
left_as_written() {  # the administrator's own files, and nothing else
  diff <(grep -v '\./replybot\.conf' "$work/settings-before.txt") <(settings_files)
}
check "the instance files are left, byte for byte" left_as_written
check "the instances are no longer enabled" \
  test -z "$(find "$machine/etc/systemd/system" -name 'replybot@*.service')"
