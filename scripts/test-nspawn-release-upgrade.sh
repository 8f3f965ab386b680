# shellcheck shell=bash disable=SC2154  # root, base, work, machine, deb, dispatch: the sourcing script's
# Sourced by scripts/test-nspawn.sh, in the booted container with the
# package purged and msn_server running: the upgrade a user of the last
# release makes. The release is built from its own tree in git, installed,
# its settings file edited as its administrator did and its bot started;
# then this build is installed over it, without a terminal.

released_version=1.0.0
released_commit=4b97e0c  # the tree released as 1.0.0
release_dir="$base/release-$released_version"
released_deb="$release_dir/replybot_${released_version}_$(dpkg --print-architecture).deb"
echo "== upgrade from the release $released_version, its settings file edited, its bot running"
if [ ! -f "$released_deb" ]; then
  echo "  building the release $released_version from $released_commit (a minute or two)"
  rm -rf "$release_dir"
  mkdir -p "$release_dir/src"
  git -C "$root" archive "$released_commit" | tar -C "$release_dir/src" -xf - || {
    echo "nspawn: the release's tree $released_commit is not in this clone's history" >&2
    exit 1
  }
  (cd "$release_dir/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" nice dpkg-buildpackage -b -us -uc) \
    >"$release_dir/build.log" 2>&1 || {
    tail -n 30 "$release_dir/build.log" >&2
    exit 1
  }
fi

bot_logins() { grep -Ec '^\[ns bot@example\.com\] < CHG [0-9]+ NLN' "$work/server.log" || true; }
main_pid() { inside systemctl show -p MainPID --value replybot; }
rm -rf "$machine/etc/replybot" "$machine/etc/systemd/system/replybot.service.d"
cp "$released_deb" "$machine/var/tmp/replybot-released.deb"
inside dpkg -i /var/tmp/replybot-released.deb >/dev/null
check "the release $released_version is installed" \
  test "$(inside dpkg-query -W -f='${Version}' replybot)" = "$released_version"
sed -i -e 's/^#account = .*/account = bot@example.com/' -e 's/^#password = .*/password = b0t-Pa55/' \
  -e "s/^#msn_server = .*/msn_server = $dispatch/" "$machine/etc/replybot/replybot.conf"
inside systemctl daemon-reload
inside systemctl start replybot
check "its bot is online" within 30 status_is '^online as bot@example\.com$'
conffile_before="$(sha256sum "$machine/etc/replybot/replybot.conf")"
outs_before_upgrade="$(outs)"
logins_before_upgrade="$(bot_logins)"
pid_before_upgrade="$(main_pid)"

cp "$deb" "$machine/var/tmp/replybot.deb"
upgrade_status=0
inside env DEBIAN_FRONTEND=noninteractive dpkg -i /var/tmp/replybot.deb </dev/null >"$work/release-upgrade.txt" 2>&1 ||
  upgrade_status=$?
sed 's/^/  | /' "$work/release-upgrade.txt"
check "dpkg -i over the release succeeded" test "$upgrade_status" -eq 0
check "it is $(dpkg-deb -f "$deb" Version) now" \
  test "$(inside dpkg-query -W -f='${Version}' replybot)" = "$(dpkg-deb -f "$deb" Version)"
check "no conffile question" test -z "$(grep -i 'configuration file' "$work/release-upgrade.txt")"
check "the edited settings file is byte for byte as it was" \
  test "$(sha256sum "$machine/etc/replybot/replybot.conf")" = "$conffile_before"
relogged_once() {
  [ "$(outs)" -eq $((outs_before_upgrade + 1)) ] && [ "$(bot_logins)" -eq $((logins_before_upgrade + 1)) ]
}
check "its bot logged out and in again" within 30 relogged_once
show_status replybot
check "it is active, online as bot@example.com" status_is '^online as bot@example\.com$'
check "it runs the new binary, checked first" test "$(main_pid)" != "$pid_before_upgrade" -a \
  "$(inside readlink "/proc/$(main_pid)/exe")" = /usr/bin/replybot -a \
  -n "$(inside systemctl show -p ExecStartPre --value replybot | grep -F -- '--check')"
inside dpkg --purge replybot >/dev/null 2>&1
