#!/usr/bin/env bash
# Runs CMD in a user and mount namespace of its own where the kernel hands
# 32-bit x86 programs to qemu-i386 (scripts/qemu-i386.sh): for a kernel
# that runs no 32-bit code itself, so that 32-bit wine, and the i686
# Windows pair under it, can run there. The entry is registered in a
# binfmt_misc mounted inside the namespace (Linux 6.7 or later); the
# machine's own binfmt_misc is not touched. Status 1, saying why, when the
# namespace cannot be set up or a 32-bit program still does not run in it;
# otherwise CMD's status.
#
# Every wine command for a prefix, its wine server included, must run
# inside one such namespace: a process inside it cannot signal one outside.
# Root inside is the caller mapped, so files keep their owner; the network
# is the machine's, loopback included. A PID namespace too, so that nothing
# started in it (a wine server, a program that hung) outlives CMD, nor the
# caller's end.
#
#   scripts/in-i386-namespace.sh CMD [ARG...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

fail() { echo "in-i386-namespace.sh: $*" >&2; exit 1; }

if [ "${1:-}" != --inside ]; then
  [ $# -gt 0 ] || { echo "usage: scripts/in-i386-namespace.sh CMD [ARG...]" >&2; exit 2; }
  qemu="$("$here/qemu-i386.sh")" || fail "no qemu-i386 to run 32-bit programs with"
  exec unshare --user --map-root-user --mount --pid --fork --mount-proc --kill-child -- "$here/in-i386-namespace.sh" --inside "$qemu" "$@"
fi
qemu="$2"
shift 2

binfmt=/proc/sys/fs/binfmt_misc
mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
  fail "binfmt_misc cannot be mounted in a user namespace here (it needs Linux 6.7 or later; this is $(uname -r))"
# An ELF header of a 32-bit x86 executable (as the qemu package's own entry);
# P keeps argv[0] as the program was started with, O hands qemu the open
# file, F opens qemu now, so it is found whatever the program's root.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\xfc\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf '%s' ":i386:M::$magic:$mask:$qemu:POF" >"$binfmt/register" ||
  fail "the i386 entry cannot be registered in the namespace's binfmt_misc"
"$here/runs-32bit.sh" || fail "a 32-bit program does not run under $qemu"
exec "$@"
