#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate it signs
# for 127.0.0.1 and localhost, for the tests' HTTPS log-in service. Nothing
# here is secret or kept: tests make them at run time in a directory of
# their own.
#
#   scripts/make-test-cert.sh DIR
#
# Leaves in DIR: ca.pem (the CA to trust), server.pem and server.key (what
# the server presents), and other-ca.pem (a CA that signed nothing, to show
# an untrusted server is refused).
set -euo pipefail
dir=${1:?usage: make-test-cert.sh DIR}
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "make-test-cert.sh: failed: $*" >&2; exit 1; }; }
for ca in ca other-ca; do
  quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=replybot test $ca" \
    -keyout "$ca.key" -out "$ca.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign
done
quiet openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout server.key -out server.csr
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem
rm -f server.csr server.ext ca.srl other-ca.key
chmod 600 ca.key server.key
