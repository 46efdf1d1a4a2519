#!/usr/bin/env bash
# Writes and signs the release feed for a built setup: the manifest (version,
# download URL, size, SHA-256, date, German note) and its Ed25519 signature
# over exactly the manifest's bytes, made with the release key that the
# environment names:
#
#   AMBERVALE_RELEASE_KEY_FILE     the release key's secret half (PEM, PKCS#8
#                                  Ed25519, as `openssl genpkey -algorithm
#                                  ED25519` writes it)
#   AMBERVALE_RELEASE_PUBLIC_KEY   optional: the public half the programs carry
#                                  (64 hex); the key must be its pair
#   AMBERVALE_RELEASE_DATE         optional: the release date (default: today, UTC)
#
#   scripts/sign-release.sh SETUP URL NOTEFILE FEED
#
# SETUP is AmbervaleWatcher-Setup-<version>.exe, URL the https address it will
# be downloaded from, NOTEFILE a UTF-8 text with the note for the players (one
# paragraph), FEED the feed file to write (published at the programs'
# update_url). scripts/build-installer.sh runs it when the key is given. The
# key never goes on a command line or into the output.
set -euo pipefail

[ $# -eq 4 ] || { echo "usage: $0 SETUP URL NOTEFILE FEED" >&2; exit 2; }
setup=$1 url=$2 notefile=$3 feed=$4
key=${AMBERVALE_RELEASE_KEY_FILE:-}
[ -n "$key" ] || { echo "$0: AMBERVALE_RELEASE_KEY_FILE is not set" >&2; exit 2; }
[ -r "$key" ] || { echo "$0: cannot read the release key $key" >&2; exit 1; }
[ -f "$setup" ] || { echo "$0: no setup $setup" >&2; exit 1; }
[ -r "$notefile" ] || { echo "$0: cannot read the note $notefile" >&2; exit 1; }
command -v openssl >/dev/null || { echo "$0: the openssl tool is missing" >&2; exit 1; }
name=$(basename "$setup")
version=$(printf '%s' "$name" | sed -n 's/^AmbervaleWatcher-Setup-\([0-9]\{1,9\}\.[0-9]\{1,9\}\.[0-9]\{1,9\}\)\.exe$/\1/p')
[ -n "$version" ] || { echo "$0: $name is not AmbervaleWatcher-Setup-<MAJOR.MINOR.PATCH>.exe" >&2; exit 1; }
case $url in
  https://?*) ;;
  *) echo "$0: the download URL must be https: $url" >&2; exit 1 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# The public half: the last 32 bytes of its DER form.
public=$(openssl pkey -in "$key" -pubout -outform DER 2>/dev/null | tail -c 32 | od -An -tx1 | tr -d ' \n')
[ ${#public} -eq 64 ] || { echo "$0: $key is not an Ed25519 key" >&2; exit 1; }
if [ -n "${AMBERVALE_RELEASE_PUBLIC_KEY:-}" ]; then
  want=$(printf '%s' "$AMBERVALE_RELEASE_PUBLIC_KEY" | tr 'A-F' 'a-f')
  [ "$public" = "$want" ] ||
    { echo "$0: the release key is not the one the programs carry (public half $public, not $want)" >&2; exit 1; }
fi

size=$(stat -c %s "$setup")
sha256=$(sha256sum "$setup" | cut -d' ' -f1)
date=${AMBERVALE_RELEASE_DATE:-$(date -u +%Y-%m-%d)}
# The manifest's bytes are the ones signed; the feed carries them as a string.
python3 - "$version" "$url" "$size" "$sha256" "$date" "$notefile" "$tmp/manifest" <<'PY'
import json, sys
version, url, size, sha256, date, notefile, out = sys.argv[1:]
note = " ".join(open(notefile, encoding="utf-8").read().split())
manifest = {"version": version, "url": url, "size": int(size), "sha256": sha256, "date": date, "note": note}
open(out, "wb").write(json.dumps(manifest, ensure_ascii=False, separators=(",", ":")).encode("utf-8"))
PY
openssl pkeyutl -sign -inkey "$key" -rawin -in "$tmp/manifest" -out "$tmp/signature"
openssl pkeyutl -verify -pubin -inkey <(openssl pkey -in "$key" -pubout) -rawin -in "$tmp/manifest" \
  -sigfile "$tmp/signature" >/dev/null
python3 - "$tmp/manifest" "$tmp/signature" "$tmp/feed" <<'PY'
import json, sys
manifest = open(sys.argv[1], "rb").read().decode("utf-8")
signature = open(sys.argv[2], "rb").read().hex()
open(sys.argv[3], "w", encoding="utf-8").write(json.dumps({"manifest": manifest, "signature": signature}) + "\n")
PY
mkdir -p "$(dirname "$feed")"
mv "$tmp/feed" "$feed"
echo "$feed: version $version, $size bytes, sha256 $sha256" >&2
