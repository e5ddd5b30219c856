#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate signed by
# it, for mail servers that tests start on loopback.
#
#   make_certs.sh DIR [SAN ...]
#
# SAN items are subjectAltName entries ("DNS:localhost", "IP:127.0.0.1");
# without any the certificate names DNS:localhost only. Writes into DIR:
#   ca.pem       the authority's certificate (point SSL_CERT_FILE at it)
#   ca.key       the authority's key
#   server.pem   the server's certificate
#   server.key   the server's key (mode 0600)
#   server-chain.pem  server certificate followed by the authority's
# Keys are EC P-256, so the whole run takes well under a second.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR [SAN ...]}
shift
sans=("$@")
[ ${#sans[@]} -gt 0 ] || sans=("DNS:localhost")
san=$(IFS=,; echo "${sans[*]}")
mkdir -p "$dir"
cd "$dir"
umask 077
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout ca.key -out ca.pem -days 2 -subj "/CN=zavor test authority" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
  -keyout server.key -out server.csr -subj "/CN=zavor test server" 2>/dev/null
cat > server.ext <<EXT
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$san
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 2 -extfile server.ext 2>/dev/null
cat server.pem ca.pem > server-chain.pem
chmod 0644 ca.pem server.pem server-chain.pem
rm -f server.csr server.ext ca.srl
