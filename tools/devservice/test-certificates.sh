#!/usr/bin/env bash
# Makes a throwaway CA and a certificate for 127.0.0.1 and localhost signed by
# it, valid for two days, for the local service over HTTPS in tests. Used by
# test-services.sh and by the test programs that start the service themselves.
#
#   tools/devservice/test-certificates.sh DIR
#
# Writes DIR/ca.pem (the CA certificate clients trust), DIR/server.pem and
# DIR/server.key (for --tls-cert and --tls-key), and the files made on the way.
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
command -v openssl >/dev/null || { echo "the openssl tool is not installed (scripts/setup.sh test)" >&2; exit 1; }
mkdir -p "$dir"

cat > "$dir/openssl.cnf" <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = ambervale test CA
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
# RSA keys: every TLS stack the tests meet (OpenSSL, Schannel under Wine) takes them.
key=(-newkey rsa:2048)
# openssl's progress output goes to a log that is shown only when a step fails.
: > "$dir/openssl.log"
trap 'echo "$0: openssl failed:" >&2; cat "$dir/openssl.log" >&2' ERR
openssl req -x509 -config "$dir/openssl.cnf" -extensions ca_ext "${key[@]}" -nodes \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" -days 2 2>>"$dir/openssl.log"
openssl req -new -config "$dir/openssl.cnf" -subj /CN=localhost "${key[@]}" -nodes \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>>"$dir/openssl.log"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 2 \
  -days 2 -extfile "$dir/openssl.cnf" -extensions server_ext -out "$dir/server.pem" 2>>"$dir/openssl.log"
