#!/usr/bin/env bash
# Makes the release files of the commit checked out, in build-release/:
#
#   replybot_<version>_<arch>.deb    the Debian package (scripts/package.sh)
#   replybot-<version>-i686.zip      the Windows pair, 32-bit, and
#   replybot-<version>-x86_64.zip    64-bit (scripts/build-windows.sh)
#   replybot-<version>.tar.gz        the commit's source
#   SHA256SUMS                       the checksum of each, for sha256sum -c
#
# Every file is the same, byte for byte, from any build of the same commit
# (scripts/test-reproducible.sh checks it; docs/release.md tells how to
# rebuild one): all are dated SOURCE_DATE_EPOCH, the date of the version's
# entry in debian/changelog, unless it is set.
#
# A tree with changes not committed is refused: release files are a
# commit's.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
"$root/scripts/install-deps.sh" windows package release

if [ -n "$(git status --porcelain)" ]; then
  echo "release: the tree has changes not committed; commit them or stash them first" >&2
  git status --short >&2
  exit 1
fi
version="$(dpkg-parsechangelog -SVersion)"
project_version="$(sed -n 's/^project(replybot .*VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)"
if [ "$version" != "$project_version" ]; then
  echo "release: debian/changelog is at $version but CMakeLists.txt's project() at $project_version" >&2
  exit 1
fi
: "${SOURCE_DATE_EPOCH:=$(dpkg-parsechangelog -STimestamp)}"
export SOURCE_DATE_EPOCH
commit="$(git rev-parse HEAD)"
echo "release: replybot $version, commit $commit, SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH"

# From scratch: no object of an earlier build in what ships.
rm -rf build-windows/i686 build-windows/x86_64
scripts/build-windows.sh
scripts/package.sh

out="$root/build-release"
rm -rf "$out"
mkdir -p "$out"
cp build-package/replybot_"$version"_*.deb "$out/"
for arch in i686 x86_64; do
  cp "build-windows/replybot-$arch.zip" "$out/replybot-$version-$arch.zip"
done

# The source as git holds it, under replybot-<version>/, with the
# reproducible-builds project's recipe for an archive: names sorted, one
# date, owner root, modes from git's alone (not this umask), and gzip
# without the name and time it would record (-n).
source_tree="$(mktemp -d)"
trap 'rm -rf "$source_tree"' EXIT
git archive --format=tar --prefix="replybot-$version/" "$commit" | tar -C "$source_tree" -xf -
tar -C "$source_tree" --format=gnu --sort=name --mtime="@$SOURCE_DATE_EPOCH" \
  --owner=0 --group=0 --numeric-owner --mode=u+rw,go=rX -cf - "replybot-$version" |
  gzip -9 -n >"$out/replybot-$version.tar.gz"

# What ships names its version: the Debian bot's --version, the zips' README.txt.
shown="$(build-package/unpacked/usr/bin/replybot --version)"
if [ "$shown" != "replybot $version" ]; then
  echo "release: the packaged replybot --version shows \"$shown\", not \"replybot $version\"" >&2
  exit 1
fi
for arch in i686 x86_64; do
  if ! unzip -p "$out/replybot-$version-$arch.zip" "replybot-$arch/README.txt" | grep -q "^Version $version "; then
    echo "release: replybot-$version-$arch.zip's README.txt does not name version $version" >&2
    exit 1
  fi
done

# In byte order of the names, whatever the locale.
(cd "$out" && export LC_ALL=C && sha256sum -- *.deb *.zip *.tar.gz >SHA256SUMS)
echo "release: $out"
cat "$out/SHA256SUMS"
