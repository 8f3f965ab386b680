#!/usr/bin/env bash
# scripts/apt-mirror.sh against apt source directories as machines have
# them: each case a sources.list.d/*.sources (deb822) and a sources.list,
# and the archive debootstrap should be given ("" for none, status 1).
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/apt-mirror.sh"
failed=0
case_of() {  # case_of NAME EXPECTED DEB822 ONE_LINE
  local dir out status
  dir="$(mktemp -d)"
  mkdir -p "$dir/sources.list.d"
  [ -n "$3" ] && printf '%s' "$3" >"$dir/sources.list.d/debian.sources"
  [ -n "$4" ] && printf '%s' "$4" >"$dir/sources.list"
  out="$("$script" "$dir")"
  status=$?
  rm -rf "$dir"
  if [ "$out" != "$2" ] || { [ -z "$2" ] && [ "$status" -ne 1 ]; }; then
    echo "FAILED: $1: got '$out' (status $status), expected '$2'"
    failed=1
  fi
}

case_of "deb822: security first, fields on continuation lines" http://mirror.example/pub/debian \
  $'Types: deb\nURIs: http://mirror.example/pub/debian-security\nSuites: bookworm-security\nComponents: main\n\n# the archive\nTypes: deb-src deb\nURIs:\n http://mirror.example/pub/debian\n http://other.example/pub/debian\nSuites: bookworm bookworm-updates\nComponents: contrib\n main\n' ''
case_of "deb822 entry disabled, a one-line one used" http://proxy.example:3142/debian \
  $'Enabled: no\nTypes: deb\nURIs: http://mirror.example/pub/debian\nSuites: bookworm\nComponents: main\n' \
  $'deb http://proxy.example:3142/debian bookworm main\n'
case_of "one-line: comments, options, security and contrib-only lines skipped" http://proxy.example:3142/debian '' \
  $'# deb http://old.example/pub/debian bookworm main\ndeb [signed-by=/usr/share/keyrings/k.gpg] http://mirror.example/pub/debian-security bookworm-security main\ndeb http://mirror.example/pub/debian bookworm contrib\ndeb [arch=amd64] http://proxy.example:3142/debian bookworm main contrib\n'
case_of "only a security archive: none" "" \
  $'Types: deb\nURIs: http://mirror.example/pub/debian-security\nSuites: bookworm-security\nComponents: main\n' ''
exit "$failed"
