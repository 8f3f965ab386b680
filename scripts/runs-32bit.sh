#!/usr/bin/env bash
# Exits 0 when this machine's kernel runs 32-bit x86 programs, which 32-bit
# wine is, and the i686 Windows suites need; 1 when it does not (a kernel
# without IA-32 emulation, or with it switched off). The probe is the
# smallest such program, written here byte by byte: an ELF header, one
# segment, and exit(42) through int 0x80.
set -u
# Beside the builds rather than in /tmp, which may be mounted noexec.
root="$(cd "$(dirname "$0")/.." && pwd)"
mkdir -p "$root/build-windows"
probe=$(mktemp -p "$root/build-windows" probe32.XXXXXX)
trap 'rm -f "$probe"' EXIT
printf '\177ELF\1\1\1\0\0\0\0\0\0\0\0\0\2\0\3\0\1\0\0\0\124\200\004\010\064\0\0\0\0\0\0\0\0\0\0\0\064\0\040\0\1\0\0\0\0\0\0\0' >"$probe"
printf '\1\0\0\0\0\0\0\0\0\200\004\010\0\200\004\010\140\0\0\0\140\0\0\0\5\0\0\0\0\020\0\0' >>"$probe"
printf '\270\1\0\0\0\273\052\0\0\0\315\200' >>"$probe"
chmod +x "$probe"
"$probe" 2>/dev/null
[ $? = 42 ]
