#!/usr/bin/env bash
# Every test, from scratch:
#  1. the Windows pair cross-built for i686 and x86_64 with their test
#     suites, and what each file exports and imports checked;
#  2. the Linux build under AddressSanitizer and UndefinedBehaviorSanitizer,
#     with warnings as errors, and its tests, the Windows pairs' end-to-end
#     sessions under wine among them;
#  3. the Debian package built (lintian, hardening-check), installed on
#     this machine with dpkg -i, its bot run against the loopback server,
#     and purged again; then installed in a container booted with systemd
#     (systemd-nspawn), where the unit is started, followed through a
#     server restart and stopped; then the release files (scripts/release.sh:
#     the .deb, both Windows zips, the source tarball) built twice in two
#     clones at different paths and compared byte for byte;
#  4. the x86_64 and the i686 Windows test suites under wine (the i686 ones
#     under 32-bit wine, which needs a kernel that runs 32-bit code: where
#     it does not, one line says so and they are left out);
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

arches=(x86_64)
if scripts/runs-32bit.sh; then
  arches+=(i686)
else
  echo "== i686 left out: this machine's kernel runs no 32-bit code, so the i686 Windows suites and end-to-end tests did not run"
fi
windows_bins=""
for arch in "${arches[@]}"; do windows_bins+="${windows_bins:+;}$PWD/build-windows/$arch/bin"; done

echo "== Linux build and tests"
build=build-test
rm -rf "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DREPLYBOT_SANITIZE=ON -DREPLYBOT_WERROR=ON \
  -DREPLYBOT_WINDOWS_BIN_DIR="$windows_bins" >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

echo "== Debian package"
scripts/package.sh
scripts/test-package.sh "$build"
scripts/test-nspawn.sh "$build"

echo "== Reproducible builds"
scripts/test-reproducible.sh

for arch in "${arches[@]}"; do
  echo "== Windows tests under wine: $arch"
  ctest --test-dir "build-windows/$arch" --output-on-failure -j "$(nproc)" --timeout 300
done

echo "== ThreadSanitizer"
scripts/test-tsan.sh

echo "== Fuzzing"
scripts/fuzz.sh
