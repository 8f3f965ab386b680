#!/usr/bin/env bash
# Every test, from scratch:
#  1. the Windows pair cross-built for i686 and x86_64 with their test
#     suites, and what each file exports and imports checked;
#  2. the Linux build under AddressSanitizer and UndefinedBehaviorSanitizer,
#     with warnings as errors, and its tests, the x86_64 Windows pair's
#     end-to-end sessions under wine among them;
#  3. the Debian package built (lintian, hardening-check), installed on
#     this machine with dpkg -i, its bot run against the loopback server,
#     and purged again; then installed in a container booted with systemd
#     (systemd-nspawn), where the unit is started, followed through a
#     server restart and stopped; then the release files (scripts/release.sh:
#     the .deb, both Windows zips, the source tarball) built twice in two
#     clones at different paths and compared byte for byte;
#  4. the x86_64 Windows test suites under wine; then the i686 ones and the
#     i686 pair's end-to-end sessions under 32-bit wine, in a prefix of
#     their own (scripts/test-windows-i686.sh): natively where the kernel
#     runs 32-bit code (scripts/runs-32bit.sh), and where it does not, under
#     qemu-user 10 from the release's backports, fetched into build-qemu/
#     and installing nothing (scripts/qemu-i386.sh), in a user and mount
#     namespace of their own whose binfmt_misc hands 32-bit programs to it
#     (scripts/in-i386-namespace.sh). One line says which; the run fails
#     when neither can be set up. (The release's own qemu 7.2 will not do:
#     it ignores MAP_FIXED_NOREPLACE, which 32-bit wine relies on.);
#  5. the library, contract and end-to-end suites under ThreadSanitizer;
#  6. the two fuzz targets, a minute each with libFuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh wine package

echo "== Windows cross build"
rm -rf build-windows
scripts/build-windows.sh --tests
scripts/check-windows-binaries.sh
# The Windows tests run in a wine prefix of this run's own, made now (its
# first start takes seconds), with one wine server kept for all of them and
# started first, with no inherited pipes: a server started by a test would
# hold that test's pipes open, and one that ends whenever no program is
# running can be lost by a program starting just then.
export WINEPREFIX="$PWD/build-windows/wine-prefix"
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
scripts/wine-run.sh wineboot.exe --init </dev/null >/dev/null 2>&1
trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true' EXIT

# The i686 pair runs under 32-bit wine: natively, or under qemu-i386 in a
# namespace of its own. Known now, before the long stages.
if scripts/runs-32bit.sh; then
  in_i386=() i686_way=natively
  echo "== i686 natively: this machine's kernel runs 32-bit code"
elif scripts/in-i386-namespace.sh true; then
  in_i386=(scripts/in-i386-namespace.sh) i686_way="under qemu-user"
  echo "== i686 under qemu-user: this machine's kernel runs no 32-bit code;" \
    "$("$(scripts/qemu-i386.sh)" --version | head -n 1) runs 32-bit wine, in a namespace of its own"
else
  echo "== i686 cannot run: this machine's kernel runs no 32-bit code, and qemu-user could not be set up (above)" >&2
  exit 1
fi
windows_bins="$PWD/build-windows/x86_64/bin;$PWD/build-windows/i686/bin"

echo "== Linux build and tests"
build=build-test
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DREPLYBOT_SANITIZE=ON -DREPLYBOT_WERROR=ON \
  -DREPLYBOT_WINDOWS_BIN_DIR="$windows_bins" >/dev/null
cmake --build "$build" -j "$(nproc)"
# The i686 end-to-end tests run with the i686 suites, below.
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 -E '^i686/'

echo "== Debian package"
scripts/package.sh
scripts/test-package.sh "$build"
scripts/test-nspawn.sh "$build"

echo "== Reproducible builds"
scripts/test-reproducible.sh

echo "== Windows tests under wine: x86_64"
ctest --test-dir build-windows/x86_64 --output-on-failure -j "$(nproc)" --timeout 300
echo "== Windows tests under wine: i686, and the i686 end-to-end tests ($i686_way)"
"${in_i386[@]}" scripts/test-windows-i686.sh "$build"

echo "== ThreadSanitizer"
scripts/test-tsan.sh

echo "== Fuzzing"
scripts/fuzz.sh
