#!/usr/bin/env bash
# Cross-builds the Windows deployment pair, replybot.exe and MultiChat.dll,
# for 32-bit (i686, the deployment's own) and 64-bit (x86_64) Windows with
# Debian's mingw-w64 compilers, into build-windows/<arch>/bin/, and packs
# each pair as build-windows/replybot-<arch>.zip for a Windows user: the
# pair, README.txt, replybot.conf.example and LICENSE.txt, with CR LF line
# ends.
#
# Two builds of one commit give the same bytes, wherever and whenever they
# are made (scripts/test-reproducible.sh checks it): the toolchains keep
# the time and the folder out of the binaries, and the zips' entries have
# a fixed order, modes and date, SOURCE_DATE_EPOCH: when it is not set,
# the date of the version's entry in debian/changelog, as the Debian
# package's build takes it.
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
: "${SOURCE_DATE_EPOCH:=$(dpkg-parsechangelog -l "$root/debian/changelog" -STimestamp)}"
export SOURCE_DATE_EPOCH
# A zip entry's date is local time: this one is the same in every zone.
export TZ=UTC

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
  crlf "$build/README.txt" "$package/README.txt" bom
  crlf "$root/packaging/windows/replybot.conf.example" "$package/replybot.conf.example" plain
  crlf "$root/LICENSE" "$package/LICENSE.txt" plain
  # Whatever the umask and the clock: programs 0755, texts 0644, all dated
  # SOURCE_DATE_EPOCH, in byte order, with no extra fields (-X: those hold
  # the builder's user and group ids and exact times).
  chmod 0755 "$package" "$package"/*.exe "$package"/*.dll
  chmod 0644 "$package"/*.txt "$package"/*.example
  touch -d "@$SOURCE_DATE_EPOCH" "$package" "$package"/*
  (cd "$out" && find "replybot-$arch" | LC_ALL=C sort | zip -q -X -@ "replybot-$arch.zip")
  rm -rf "$package"
  echo "built $out/replybot-$arch.zip"
done
