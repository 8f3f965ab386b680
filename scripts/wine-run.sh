#!/usr/bin/env bash
# Runs a Windows program under wine as the deployment system would run it:
# code page 950 (Big5), wine's own chatter off, no first-run installers; a
# 32-bit program under 32-bit wine, which the prefix made by 64-bit wine
# holds too. Used as the cross builds' test emulator and by the tests that
# start replybot.exe. WINE_LC_ALL, when set, is the locale wine takes its
# code pages from instead (en_US.UTF-8: 1252, ja_JP.UTF-8: 932).
# WINE_RUN_DEBUG adds wine debug channels (e.g. err+all,warn+module), to see
# why a program ended without a word; the programs it starts print them too.
#
# Wine's helper processes can keep inherited pipes open after the program
# ends, so whoever reads our output through a pipe would wait for them: the
# program's output goes to files, which are copied out once it has ended.
set -u
export WINEPREFIX="${WINEPREFIX:-${HOME:-/root}/.wine-replybot}"
export WINEDEBUG="-all${WINE_RUN_DEBUG:+,$WINE_RUN_DEBUG}" WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes its code page from LC_ALL; the shell itself is not asked to
# switch to that locale, which this machine need not have.
loader=/usr/lib/wine/wine64
# The PE header's machine field: 014c is i386.
if [ -f "$1" ]; then
  pe=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ')
  [ -n "$pe" ] && [ "$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')" = 014c ] && loader=/usr/lib/wine/wine
fi
wine=(env LC_ALL="${WINE_LC_ALL:-zh_TW.UTF-8}" "$loader")
if [ "${WINE_RUN_DIRECT:-0}" = 1 ]; then
  exec "${wine[@]}" "$@"
fi
# Without files for its output the program is not started at all: a
# redirection to no file would fail in the shell with status 1 and no word
# from the program, as if it had failed itself.
if ! out=$(mktemp) || ! err=$(mktemp); then
  [ -n "${out:-}" ] && rm -f "$out"
  echo "wine-run.sh: $1 not started: no file for its output (mktemp failed, TMPDIR=${TMPDIR:-/tmp})" >&2
  exit 125
fi
trap 'rm -f "$out" "$err"' EXIT
# When wine's own client loses the wine server before the program has
# printed a thing ("wine client error", e.g. a server that was just ending),
# the program has not run as itself: it is started again, at most twice.
for attempt in 1 2 3; do
  "${wine[@]}" "$@" >"$out" 2>"$err"
  status=$?
  [ "$status" != 0 ] && [ ! -s "$out" ] && grep -q '^wine client error' "$err" && [ "$attempt" != 3 ] || break
  echo "wine-run.sh: wine lost its server starting $1 ($(grep -m1 "^wine client error" "$err")); starting it again" >&2
done
cat "$out"
cat "$err" >&2
if [ "$status" != 0 ] && [ ! -s "$out" ]; then
  echo "wine-run.sh: $1 ended with status $status having printed nothing" >&2
  [ -s "$err" ] || [ -n "${WINE_RUN_DEBUG:-}" ] ||
    echo "wine-run.sh: wine said nothing either; WINE_RUN_DEBUG=err+all,warn+module shows its own errors" >&2
fi
exit "$status"
