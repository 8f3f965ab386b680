#!/usr/bin/env bash
# Runs a Windows program under 64-bit wine as the deployment system would
# run it: code page 950 (Big5), wine's own chatter off, no first-run
# installers. Used as the cross build's test emulator and by the tests that
# start replybot.exe.
#
# Wine's helper processes can keep inherited pipes open after the program
# ends, so whoever reads our output through a pipe would wait for them: the
# program's output goes to files, which are copied out once it has ended.
set -u
export WINEPREFIX="${WINEPREFIX:-${HOME:-/root}/.wine-replybot}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes its code page from LC_ALL; the shell itself is not asked to
# switch to that locale, which this machine need not have.
wine=(env LC_ALL=zh_TW.UTF-8 /usr/lib/wine/wine64)
if [ "${WINE_RUN_DIRECT:-0}" = 1 ]; then
  exec "${wine[@]}" "$@"
fi
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
"${wine[@]}" "$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
exit "$status"
