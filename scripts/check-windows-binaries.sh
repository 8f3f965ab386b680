#!/usr/bin/env bash
# Checks what the Windows pair of each architecture offers and needs, with
# objdump -p: MultiChat.dll exports exactly the deployment library's eight
# decorated names, and neither file imports anything but Windows' own DLLs
# (the MinGW runtime is linked in statically), so the unzipped pair runs on
# a bare Windows. Run after scripts/build-windows.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
expected_exports="_addUser@8 _init@4 _removeUser@8 _sendMessage@12 _setLogLevel@4 _setStatus@8 _setVariable@12 _unInit@0"
system_dlls="^(kernel32|msvcrt|ws2_32|mswsock|bcrypt|advapi32|user32|ntdll|winhttp|api-ms-win-.*)\.dll$"
failed=0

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
done
exit "$failed"
