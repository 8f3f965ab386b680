#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need,
# when any of them is missing. Safe to run again: it does nothing then.
#
#   scripts/install-deps.sh            the Linux build and its tests
#   scripts/install-deps.sh windows    also the Windows cross build
#   scripts/install-deps.sh wine       also wine, to run the Windows tests
#                                      (32-bit wine too, for the i686 pair)
#   scripts/install-deps.sh fuzz       also clang and libFuzzer
#   scripts/install-deps.sh package    also the Debian packaging tools
#   scripts/install-deps.sh release    also unzip, for scripts/release.sh
#   scripts/install-deps.sh reproducible  also diffoscope, for
#                                       scripts/test-reproducible.sh
#   scripts/install-deps.sh profile    also perf and valgrind, for scripts/profile-burst.sh
#                                       and scripts/count-instructions.sh
set -euo pipefail

packages=(
  cmake g++ make pkg-config git clang-format
  dpkg-dev         # dpkg-buildflags: the hardening flags of run.sh's Release build
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev      # networking of the messaging library and the loopback server
  libutfcpp-dev    # UTF-8/UTF-16 conversion with standard replacement of bad input
  libssl-dev       # MD5 for the log-in digests; TLS of the loopback server's log-in service
  libcurl4-openssl-dev  # HTTPS of the library's Passport log-in on Linux
  openssl          # makes the tests' throw-away certificates
)
for group in "$@"; do
  case "$group" in
    windows | wine)
      # The -posix variants: the -win32 ones lack std::thread and std::mutex.
      packages+=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64 zip)
      ;;&
    # wine32 runs the deployment's own 32-bit pair; it comes from the i386
    # architecture, added below when it is missing.
    wine) packages+=(wine64 wine32:i386) ;;
    windows) ;;
    fuzz) packages+=(clang-14 libclang-rt-14-dev) ;;  # libFuzzer and clang's sanitizers
    # dpkg-buildpackage with debhelper; lintian; hardening-check (devscripts);
    # systemd-analyze, which checks the unit
    package) packages+=(dpkg-dev debhelper lintian devscripts systemd) ;;
    release) packages+=(unzip) ;;  # reads the zips back
    # Shows what differs between two builds: without its recommends it
    # still reads PE files (objdump), zips and .debs.
    reproducible) packages+=(diffoscope unzip) ;;
    nspawn) packages+=(debootstrap systemd-container) ;;  # a container booted with systemd
    profile) packages+=(linux-perf valgrind python3) ;;
    *) echo "install-deps.sh: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}" >&2
if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
$sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
