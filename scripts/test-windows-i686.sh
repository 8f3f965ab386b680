#!/usr/bin/env bash
# Runs the i686 pair's tests under 32-bit wine: the i686 cross build's
# suites (build-windows/i686, from scripts/build-windows.sh --tests) and the
# Linux build's end-to-end tests of the i686 pair (named i686/..., built
# with build-windows/i686/bin in REPLYBOT_WINDOWS_BIN_DIR), in a wine prefix
# of their own, made now, whose one wine server is started first and ended
# last. scripts/test.sh runs it as it is where the kernel runs 32-bit code,
# and inside scripts/in-i386-namespace.sh where it does not: the wine
# server and every program of the prefix then run in that one namespace.
#
#   scripts/test-windows-i686.sh LINUX_BUILD_DIR
set -euo pipefail
linux_build="$(cd "${1:?usage: scripts/test-windows-i686.sh LINUX_BUILD_DIR}" && pwd)"
cd "$(dirname "$0")/.."
jobs="$(nproc)"

export WINEPREFIX="$PWD/build-windows/wine-prefix-i686"
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
# As for the x86_64 prefix in scripts/test.sh: one server, started first,
# with no inherited pipes.
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT
start=$SECONDS
scripts/wine-run.sh wineboot.exe --init </dev/null >/dev/null 2>&1
echo "i686 wine prefix made in $((SECONDS - start)) s"

start=$SECONDS
ctest --test-dir build-windows/i686 --output-on-failure --no-tests=error -j "$jobs" --timeout 300
echo "i686 Windows suites ran in $((SECONDS - start)) s"

start=$SECONDS
ctest --test-dir "$linux_build" --output-on-failure -R '^i686/' --no-tests=error --timeout 300
echo "i686 end-to-end tests ran in $((SECONDS - start)) s"
