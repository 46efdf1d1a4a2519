#!/usr/bin/env bash
# Signs Windows programs in place (Authenticode, SHA-256) with osslsigncode,
# with the certificate that the environment names:
#
#   AMBERVALE_SIGN_PFX             the certificate and its key, a PKCS#12 file
#   AMBERVALE_SIGN_PASSWORD_FILE   a file whose first line is the PFX's password, or
#   AMBERVALE_SIGN_PASSWORD        the password itself (neither: a PFX without one)
#   AMBERVALE_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamping server, so
#                                  that the signature outlives the certificate
#
#   scripts/sign-windows.sh FILE...
#
# scripts/build-installer.sh runs it for the programs, and makensis for the
# uninstaller and the setup. The password never goes on a command line: it
# reaches osslsigncode as a file (-readpass) that only this user can read.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: $0 FILE..." >&2; exit 2; }
pfx=${AMBERVALE_SIGN_PFX:-}
[ -n "$pfx" ] || { echo "$0: AMBERVALE_SIGN_PFX is not set" >&2; exit 2; }
[ -r "$pfx" ] || { echo "$0: cannot read the certificate $pfx" >&2; exit 1; }
command -v osslsigncode >/dev/null || { echo "$0: osslsigncode is missing (scripts/setup.sh windows)" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
pass=()
if [ -n "${AMBERVALE_SIGN_PASSWORD_FILE:-}" ]; then
  [ -r "$AMBERVALE_SIGN_PASSWORD_FILE" ] ||
    { echo "$0: cannot read the password file $AMBERVALE_SIGN_PASSWORD_FILE" >&2; exit 1; }
  pass=(-readpass "$AMBERVALE_SIGN_PASSWORD_FILE")
elif [ -n "${AMBERVALE_SIGN_PASSWORD+x}" ]; then
  (umask 077 && printf '%s\n' "$AMBERVALE_SIGN_PASSWORD" >"$tmp/pass")
  pass=(-readpass "$tmp/pass")
fi
timestamp=()
if [ -n "${AMBERVALE_SIGN_TIMESTAMP_URL:-}" ]; then
  timestamp=(-ts "$AMBERVALE_SIGN_TIMESTAMP_URL")
fi

for file in "$@"; do
  # osslsigncode writes a new file; it replaces the old one only when whole.
  if ! osslsigncode sign -pkcs12 "$pfx" "${pass[@]}" -h sha256 \
    -n "Ambervale Watcher" "${timestamp[@]}" -in "$file" -out "$file.signing" >"$tmp/log" 2>&1; then
    rm -f "$file.signing"
    echo "$0: signing $file failed:" >&2
    cat "$tmp/log" >&2
    exit 1
  fi
  mv -f "$file.signing" "$file"
  echo "signed $(basename "$file")" >&2
done
