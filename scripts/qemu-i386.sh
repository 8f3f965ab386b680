#!/usr/bin/env bash
# Prints the path of a qemu-i386 (user mode, statically linked) from this
# release's backports, fetched the first time into build-qemu/ and kept
# there: for a kernel that runs no 32-bit code, where 32-bit wine runs
# under it instead (scripts/in-i386-namespace.sh). Status 1, with the
# reason on standard error, when it cannot be had.
#
# Nothing is installed: apt-get reads a sources list and package lists of
# this script's own, naming the archive this machine's apt takes its
# packages from (scripts/apt-mirror.sh), downloads the .deb (whose hash the
# signed lists vouch for) and dpkg-deb unpacks it here.
#
# Version 10 or later: the release's own qemu-user 7.2 ignores
# MAP_FIXED_NOREPLACE, so wine's reservation of the low address space takes
# about a minute for each program, and every program that starts a thread
# dies with "qemu: uncaught target signal 11".
#
#   scripts/qemu-i386.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="$root/build-qemu"
qemu="$dir/root/usr/bin/qemu-i386"
minimum=10

fail() { echo "qemu-i386.sh: $*" >&2; exit 1; }

# "qemu-i386 version 10.0.2 (Debian ...)": 10.
major() { "$1" --version 2>/dev/null | sed -n '1s/^qemu-i386 version \([0-9]*\)\..*/\1/p'; }

kept="$([ -x "$qemu" ] && major "$qemu" || true)"
if [ -z "$kept" ] || [ "$kept" -lt "$minimum" ]; then
  archive="$("$root/scripts/apt-mirror.sh")" || fail "no Debian archive in this machine's apt sources"
  codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
  [ -n "$codename" ] || fail "no release code name in /etc/os-release"
  arch="$(dpkg --print-architecture)"
  rm -rf "$dir"
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/sources.list.d" "$dir/root"
  options="arch=$arch"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] && options+=" signed-by=$keyring"
  echo "deb [$options] $archive $codename-backports main" >"$dir/sources.list"
  apt=(-q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/sources.list.d"
    -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache")
  # apt's download user could not write here.
  [ "$(id -u)" = 0 ] && apt+=(-o APT::Sandbox::User=root)
  apt-get "${apt[@]}" update >"$dir/apt.log" 2>&1 || fail "apt-get update of $codename-backports failed: $(tail -n 3 "$dir/apt.log")"
  # There qemu-user holds the statically linked programs (qemu-user-static
  # is a transitional package to it).
  (cd "$dir" && apt-get "${apt[@]}" download "qemu-user/$codename-backports") >>"$dir/apt.log" 2>&1 ||
    fail "qemu-user cannot be downloaded from $codename-backports: $(tail -n 3 "$dir/apt.log")"
  # Only the one program of the package's many.
  dpkg-deb --fsys-tarfile "$dir"/qemu-user_*.deb | tar -x -C "$dir/root" ./usr/bin/qemu-i386 ||
    fail "the qemu-user package of $codename-backports holds no usr/bin/qemu-i386"
  rm -f "$dir"/qemu-user_*.deb
fi
version="$(major "$qemu")"
[ -n "$version" ] && [ "$version" -ge "$minimum" ] ||
  fail "$qemu is version ${version:-unknown}; 32-bit wine needs qemu $minimum or later"
echo "$qemu"
