#!/usr/bin/env bash
# Checks what the Windows pair of each architecture offers and needs, with
# objdump -p: MultiChat.dll exports exactly the deployment library's eight
# decorated names, and neither file imports anything but Windows' own DLLs
# (the MinGW runtime is linked in statically), so the unzipped pair runs on
# a bare Windows; and the environment replybot.exe sets with _putenv_s (the
# library's settings from its config file) is the one MultiChat.dll reads
# with getenv: both come from the same C runtime DLL, which keeps one copy
# of it for the process. Run after scripts/build-windows.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
expected_exports="_addUser@8 _init@4 _removeUser@8 _sendMessage@12 _setLogLevel@4 _setStatus@8 _setVariable@12 _unInit@0"
system_dlls="^(kernel32|msvcrt|ws2_32|mswsock|bcrypt|advapi32|user32|ntdll|winhttp|api-ms-win-.*)\.dll$"
failed=0

# The DLL that file $1 imports function $2 from, or nothing.
imported_from() {
  "$objdump" -p "$1" | awk -v name="$2" '/DLL Name:/ {dll = tolower($3)} !found && dll != "" && NF >= 3 && $NF == name {print dll; found = 1}'
}

for arch in i686 x86_64; do
  objdump="$arch-w64-mingw32-objdump"
  bin="$root/build-windows/$arch/bin"
  exports=$("$objdump" -p "$bin/MultiChat.dll" |
    sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | awk '/\[ *[0-9]+\]/ {print $3}' | sort | xargs)
  if [ "$exports" != "$expected_exports" ]; then
    echo "FAIL $arch MultiChat.dll exports: $exports" >&2
    failed=1
  else
    echo "ok   $arch MultiChat.dll exports exactly: $exports"
  fi
  for file in replybot.exe MultiChat.dll; do
    imports=$("$objdump" -p "$bin/$file" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | xargs)
    for dll in $imports; do
      if ! [[ "$dll" =~ $system_dlls ]]; then
        echo "FAIL $arch $file imports $dll, which Windows does not have" >&2
        failed=1
      fi
    done
    echo "ok   $arch $file imports: $imports"
  done
  putenv_from=$(imported_from "$bin/replybot.exe" _putenv_s)
  getenv_from=$(imported_from "$bin/MultiChat.dll" getenv)
  if [ -z "$putenv_from" ] || [ "$putenv_from" != "$getenv_from" ]; then
    echo "FAIL $arch replybot.exe's _putenv_s (${putenv_from:-none}) and MultiChat.dll's getenv" \
      "(${getenv_from:-none}) are not the same C runtime's" >&2
    failed=1
  else
    echo "ok   $arch replybot.exe's _putenv_s and MultiChat.dll's getenv are both $putenv_from's"
  fi
done
exit "$failed"
