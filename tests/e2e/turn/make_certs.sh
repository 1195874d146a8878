#!/bin/bash
# Makes a throw-away test CA and one server certificate signed by it, for the
# TURN/TLS listener and the harness's HTTPS page server. Nothing here is kept:
# the caller passes a fresh temporary folder and removes it afterwards.
#
#   make_certs.sh OUT_DIR [IP ...]
#
# Writes OUT_DIR/ca.pem, ca.key, server.pem, server.key. The server certificate
# names localhost, 127.0.0.1 and every IP given. OUT_DIR/other-ca.pem is a second,
# unrelated CA that signed nothing, for checks that an untrusted server is refused.
set -euo pipefail

out=${1:?usage: make_certs.sh OUT_DIR [IP ...]}
shift
mkdir -p "$out"
umask 077

san="DNS:localhost,IP:127.0.0.1"
for ip in "$@"; do
    san="$san,IP:$ip"
done

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 \
    -subj "/CN=Torvel Vey Test CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$out/ca.key" -out "$out/ca.pem" 2>/dev/null

openssl req -newkey rsa:2048 -nodes -sha256 \
    -subj "/CN=localhost" \
    -keyout "$out/server.key" -out "$out/server.csr" 2>/dev/null

cat > "$out/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT

openssl x509 -req -in "$out/server.csr" -CA "$out/ca.pem" -CAkey "$out/ca.key" \
    -CAcreateserial -days 2 -sha256 -extfile "$out/server.ext" \
    -out "$out/server.pem" 2>/dev/null

openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 \
    -subj "/CN=Torvel Vey Unrelated CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -keyout /dev/null -out "$out/other-ca.pem" 2>/dev/null

rm -f "$out/server.csr" "$out/server.ext" "$out/ca.srl"
chmod 644 "$out/ca.pem" "$out/server.pem" "$out/other-ca.pem"
