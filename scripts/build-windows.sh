#!/usr/bin/env bash
# Cross-builds the Windows deployment pair, replybot.exe and MultiChat.dll,
# for 32-bit (i686, the deployment's own) and 64-bit (x86_64) Windows with
# Debian's mingw-w64 compilers, into build-windows/<arch>/bin/, and packs
# each pair as build-windows/replybot-<arch>.zip for a Windows user: the
# pair, README.txt, replybot.conf.example and LICENSE.txt, with CR LF line
# ends.
#
#   scripts/build-windows.sh           Release builds and the two zips
#   scripts/build-windows.sh --tests   also the test suites of both builds,
#                                      which run under wine (ctest)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tests=OFF
case "${1:-}" in
  "") ;;
  --tests) tests=ON ;;
  *) echo "usage: scripts/build-windows.sh [--tests]" >&2; exit 2 ;;
esac
"$root/scripts/install-deps.sh" windows

# `text` file to `dest` with CR LF line ends; README.txt with the byte-order
# mark too, by which every Notepad knows it for UTF-8.
crlf() {
  { [ "$3" = bom ] && printf '\357\273\277'; sed 's/\r$//; s/$/\r/' "$1"; } >"$2"
}

out="$root/build-windows"
for arch in i686 x86_64; do
  build="$out/$arch"
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DREPLYBOT_WERROR=ON -DREPLYBOT_BUILD_BENCH=OFF \
    -DREPLYBOT_BUILD_TESTS="$tests" >/dev/null
  cmake --build "$build" -j "$(nproc)" >/dev/null

  package="$out/replybot-$arch"
  rm -rf "$package" "$package.zip"
  mkdir -p "$package"
  cp "$build/bin/replybot.exe" "$build/bin/MultiChat.dll" "$package/"
  crlf "$root/packaging/windows/README.txt" "$package/README.txt" bom
  crlf "$root/packaging/windows/replybot.conf.example" "$package/replybot.conf.example" plain
  crlf "$root/LICENSE" "$package/LICENSE.txt" plain
  (cd "$out" && zip -q -r "replybot-$arch.zip" "replybot-$arch")
  rm -rf "$package"
  echo "built $out/replybot-$arch.zip"
done
