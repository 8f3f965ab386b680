#!/usr/bin/env bash
# scripts/wine-run.sh with a stand-in for wine: which ends are taken for
# wine not having started the program (started again) and which are the
# program's own (reported as they are). The stand-in is an `env` first on
# PATH, through which the script starts wine; each start is counted, and
# the program's name says how that start ends.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/wine-run.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/env" <<'STANDIN'
#!/bin/bash
# env LC_ALL=... LOADER PROGRAM ARGS...
program=$3
echo start >>"$STARTS"
case "$program" in
  silent-failure) exit 1 ;;
  lost-server-once)
    if [ "$(wc -l <"$STARTS")" = 1 ]; then
      echo "wine client error:0: recvmsg: Connection reset by peer" >&2
      exit 1
    fi
    echo "ran" ;;
  lost-server-always)
    echo "wine client error:0: recvmsg: Connection reset by peer" >&2
    exit 1 ;;
  lost-server-after-output)
    echo "partial"
    echo "wine client error:0: read: Connection reset by peer" >&2
    exit 1 ;;
esac
STANDIN
chmod +x "$work/bin/env"
failed=0
# case_of NAME PROGRAM EXPECTED_STATUS EXPECTED_STARTS EXPECTED_IN_ERRORS [VAR=VALUE...]
case_of() {
  local name=$1 program=$2 status=$3 starts=$4 wanted=$5 got_status got_starts
  shift 5
  : >"$work/starts"
  env -i PATH="$work/bin:/usr/bin:/bin" STARTS="$work/starts" WINEPREFIX="$work/prefix" "$@" \
    /bin/bash "$script" "$program" >"$work/out" 2>"$work/errors"
  got_status=$?
  got_starts=$(wc -l <"$work/starts")
  if [ "$got_status" != "$status" ] || [ "$got_starts" != "$starts" ] || ! grep -qF "$wanted" "$work/errors"; then
    echo "FAILED: $name: status $got_status (expected $status), $got_starts starts (expected $starts)," \
      "standard error:"
    sed 's/^/  /' "$work/errors"
    failed=1
  fi
}

case_of "a program failing without a word is not started again" silent-failure 1 1 \
  "silent-failure ended with status 1 having printed nothing"
case_of "a lost wine server before any output: started again" lost-server-once 0 2 \
  "wine lost its server starting lost-server-once"
case_of "a server lost every time: three starts, then its failure" lost-server-always 1 3 \
  "wine client error"
case_of "a server lost once the program had printed: its own failure" lost-server-after-output 1 1 \
  "wine client error"
case_of "no file for the output: not started, and said so" silent-failure 125 0 \
  "silent-failure not started: no file for its output" TMPDIR=/nonexistent
exit "$failed"
