#!/usr/bin/env bash
# Builds the release files of the commit checked out (HEAD) twice, in two
# clones at different paths, one after the other (so at different times),
# with different umasks, time zones and locales, and checks that every
# release file (scripts/release.sh: the .deb, both zips, the source
# tarball) and every .exe and .dll of both Windows pairs is the same, byte
# for byte. On a difference it names the file and shows, with diffoscope,
# what differs; the whole report of each is left beside the clones.
#
# Changes not committed are not in the clones: commit first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" windows package release reproducible
commit="$(git -C "$root" rev-parse HEAD)"
work="$root/build-reproducible"
rm -rf "$work"
mkdir -p "$work"
# Different lengths and depths, so that no path can stand in for another.
first="$work/first/replybot"
second="$work/second/a/longer/path/src"

# Clones the commit into `dir` and makes its release files there, with the
# environment the rest of the arguments give.
build_in() {
  local dir="$1"
  shift
  local started=$SECONDS
  git clone -q --no-checkout "$root" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  echo "reproducible: building $commit in $dir ($*)"
  if ! (cd "$dir" && env "$@" bash -c 'umask "$RELEASE_UMASK" && scripts/release.sh') >"$dir.log" 2>&1; then
    tail -n 40 "$dir.log" >&2
    echo "reproducible: the build in $dir failed; its log is $dir.log" >&2
    exit 1
  fi
  echo "reproducible: built in $((SECONDS - started)) s"
}

second_locale=C.UTF-8
locale -a 2>/dev/null | grep -qix 'zh_TW.utf8' && second_locale=zh_TW.UTF-8
build_in "$first" RELEASE_UMASK=0022 TZ=UTC LC_ALL=C
build_in "$second" RELEASE_UMASK=0002 TZ=Asia/Taipei LC_ALL="$second_locale"

files=()
for path in "$first"/build-release/*; do files+=("build-release/${path##*/}"); done
for arch in i686 x86_64; do
  files+=("build-windows/$arch/bin/replybot.exe" "build-windows/$arch/bin/MultiChat.dll")
done

differ=0
for file in "${files[@]}"; do
  if [ ! -f "$second/$file" ]; then
    echo "reproducible: $file was made by the first build only" >&2
    differ=1
  elif cmp -s "$first/$file" "$second/$file"; then
    echo "same: $(sha256sum "$first/$file" | cut -d' ' -f1)  $file"
  else
    differ=1
    report="$work/diffoscope-${file//\//_}.txt"
    echo "DIFFERENT: $file; diffoscope's report (whole: $report):" >&2
    diffoscope --text "$report" "$first/$file" "$second/$file" >/dev/null 2>&1 || true
    head -n 80 "$report" >&2
    # Without its recommends diffoscope shows a PE file as a hex dump; the
    # headers objdump reads name the field.
    case "$file" in
      *.exe | *.dll)
        echo "objdump -x, first build (<) and second (>):" >&2
        diff <(objdump -x "$first/$file" | sed "s|$first/||") <(objdump -x "$second/$file" | sed "s|$second/||") |
          head -n 40 >&2 || true
        ;;
    esac
  fi
done
if [ "$differ" -ne 0 ]; then
  echo "reproducible: two builds of $commit differ" >&2
  exit 1
fi
echo "reproducible: two builds of $commit gave the same ${#files[@]} files"
