#!/usr/bin/env bash
# Builds the Debian package replybot_<version>_<arch>.deb with the usual
# tools (dpkg-buildpackage, debhelper and its CMake support; hardened with
# dpkg-buildflags' hardening=+all) and leaves it in build-package/, then
# runs lintian on it and hardening-check on its two binaries.
#
# dpkg-buildpackage builds inside its source tree and writes the package
# beside it, so it works on a copy of this tree in build-package/src.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" package
out="$root/build-package"
rm -rf "$out"
mkdir -p "$out/src"
echo "package: copying the source tree to $out/src"
# Tracked files and new ones not ignored, as they are in the work tree.
(cd "$root" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
  tar -C "$out/src" -xf -

jobs="$(nproc)"
echo "package: building with dpkg-buildpackage (a few minutes)"
(cd "$out/src" && DEB_BUILD_OPTIONS="parallel=$jobs" nice dpkg-buildpackage -b -us -uc) >"$out/build.log" 2>&1 || {
  tail -n 60 "$out/build.log" >&2
  echo "package: dpkg-buildpackage failed; the whole log is $out/build.log" >&2
  exit 1
}
deb="$(ls "$out"/replybot_*.deb)"
echo "package: $deb"

echo "package: lintian"
# Errors fail the build; warnings and notes are shown, each kept for a
# reason given in docs/service.md.
lintian --fail-on error "$deb" | tee "$out/lintian.txt"

echo "package: hardening-check"
# Not its control-flow check: that looks for the IBT/SHSTK property note,
# which the linker keeps only when every object has it, and bookworm's C
# start-up files and libgcc have none, so no bookworm binary passes it.
unpacked="$out/unpacked"
dpkg-deb -x "$deb" "$unpacked"
hardening-check --nocfprotection "$unpacked/usr/bin/replybot" "$unpacked"/usr/lib/*/replybot/libMultiChat.so | tee "$out/hardening.txt"
