#!/usr/bin/env bash
# Signed copies of a Windows program for the signer check's tests
# (internal/update/signer_windows_test.cc), made by the Windows build after
# update_test.exe is linked:
#
#   scripts/make-signed-samples.sh OUTDIR PROGRAM
#
# Two throw-away code-signing certificates ("test" and "other", made once per
# build directory, as scripts/test-installer.sh makes its own) sign copies of
# PROGRAM through scripts/sign-windows.sh:
#
#   running.exe    signed with "test": the running program
#   setup.exe      signed with "test": a setup by the same publisher
#   other.exe      signed with "other"
#   tampered.exe   setup.exe with one byte of its code changed after signing
#   unsigned.exe   PROGRAM as it is
#   test.thumbprint  the SHA-256 of the "test" certificate (DER), lower-case hex
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 OUTDIR PROGRAM" >&2; exit 2; }
out=$1
program=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
chmod 700 "$out"
for name in test other; do
  if [ ! -s "$out/$name.pfx" ]; then
    openssl req -x509 -newkey rsa:2048 -sha256 -days 3650 -nodes -subj "/CN=Ambervale Watcher Test $name/O=Ambervale" \
      -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
      -addext "basicConstraints=critical,CA:FALSE" -keyout "$out/$name.key" -out "$out/$name.pem" 2>/dev/null
    openssl pkcs12 -export -inkey "$out/$name.key" -in "$out/$name.pem" -passout pass: -out "$out/$name.pfx.new"
    mv "$out/$name.pfx.new" "$out/$name.pfx"
  fi
done
openssl x509 -in "$out/test.pem" -outform DER | sha256sum | cut -d' ' -f1 >"$out/test.thumbprint"
sign() {  # sign CERT FILE
  AMBERVALE_SIGN_PFX="$out/$1.pfx" AMBERVALE_SIGN_PASSWORD="" "$here/sign-windows.sh" "$2" 2>/dev/null
}
cp "$program" "$out/unsigned.exe"
for name in running setup other; do cp "$program" "$out/$name.exe"; done
sign test "$out/running.exe"
sign test "$out/setup.exe"
sign other "$out/other.exe"
cp "$out/setup.exe" "$out/tampered.exe"
# One byte of the first section (its code, at 0x400 in a MinGW program).
python3 -c 'import sys
p = sys.argv[1]
d = bytearray(open(p, "rb").read())
d[0x400] ^= 0xFF
open(p, "wb").write(d)' "$out/tampered.exe"
