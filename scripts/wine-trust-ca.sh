#!/usr/bin/env bash
# Puts a certificate authority into, or takes it out of, the machine's root
# store of the wine prefix that wine-run.sh uses (WINEPREFIX), which is
# where WinHTTP looks: for the tests that run the Windows pair's HTTPS
# log-in against the loopback server's throw-away authority. Only for a
# prefix of the tests' own.
#
#   scripts/wine-trust-ca.sh add|remove CA.pem
set -euo pipefail
action=${1:?usage: wine-trust-ca.sh add|remove CA.pem}
pem=${2:?usage: wine-trust-ca.sh add|remove CA.pem}
export WINEPREFIX="${WINEPREFIX:-${HOME:-/root}/.wine-replybot}"  # as wine-run.sh
here=$(dirname "$0")
thumbprint=$(openssl x509 -in "$pem" -noout -fingerprint -sha1 | cut -d= -f2 | tr -d :)
key="HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumbprint"
case "$action" in
  add)
    der=$(openssl x509 -in "$pem" -outform DER | od -An -v -tx1 | tr -d ' \n')
    # The store keeps a certificate as its properties; property 32 is the
    # encoded certificate: id, 1, length (little-endian 32-bit each), bytes.
    bytes=$((${#der} / 2))
    length=$(printf '%08x' "$bytes")
    little="${length:6:2}${length:4:2}${length:2:2}${length:0:2}"
    blob="2000000001000000${little}${der}"
    "$here/wine-run.sh" reg.exe add "$key" /v Blob /t REG_BINARY /d "$blob" /f >/dev/null
    ;;
  remove)
    "$here/wine-run.sh" reg.exe delete "$key" /f >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-trust-ca.sh add|remove CA.pem" >&2
    exit 2
    ;;
esac
