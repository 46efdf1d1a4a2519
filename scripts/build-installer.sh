#!/usr/bin/env bash
# Builds the per-user Windows installer AmbervaleWatcher-Setup-<version>.exe
# with NSIS from the two cross-built programs.
#
#   scripts/build-installer.sh [BINDIR [OUTDIR]]
#
# BINDIR holds ambervale-watcher.exe and ambervale-watcher-bg.exe (default
# build-windows); the installer goes to OUTDIR (default BINDIR). Its version
# is the project's, or the AMBERVALE_VERSION_OVERRIDE that BINDIR was
# configured with. Prints its
# path. The programs are packed stripped of their debug information.
#
# With a code-signing certificate in the environment (AMBERVALE_SIGN_PFX and
# its password, optionally a time-stamping server: scripts/sign-windows.sh
# names the variables) the programs, the uninstaller and the setup are
# signed: the programs as copies in the staging folder before they are
# packed, the uninstaller and the setup by makensis as it writes them.
# Without one, all stay unsigned, and the script says so.
#
# With the release key in the environment (AMBERVALE_RELEASE_KEY_FILE, and
# AMBERVALE_RELEASE_URL: the https folder the setup is published in, with
# AMBERVALE_RELEASE_NOTE_FILE, the players' note in German) the release feed
# OUTDIR/feed.json is written and signed too (scripts/sign-release.sh).
#
# The programs carry the release key's public half from their build
# directory (BINDIR/release-key.txt). A build directory configured without
# AMBERVALE_RELEASE_PUBLIC_KEY made its own key: its programs install only
# updates signed with that key, so they are a test build. The script says so
# loudly, and refuses to sign such a build (a certificate or the release key
# given) unless AMBERVALE_TEST_BUILD=1 says that it is one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bindir=$(cd "${1:-build-windows}" && pwd)
outdir=${2:-$bindir}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

version=$(sed -n 's/^project(ambervale-watcher VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# A build of another version number (AMBERVALE_VERSION_OVERRIDE) makes a
# setup of that number.
override=$(sed -n 's/^AMBERVALE_VERSION_OVERRIDE:STRING=\(.*\)$/\1/p' "$bindir/CMakeCache.txt" 2>/dev/null || true)
version=${override:-$version}
[ -n "$version" ] || { echo "$0: no version in CMakeLists.txt" >&2; exit 1; }
# The account page the code page shows, the one beside the default server URL.
account_url=$(sed -n 's/^inline constexpr std::string_view kAccountPageURL = "\(.*\)";$/\1/p' internal/localfiles/config.h)
[ -n "$account_url" ] || { echo "$0: no kAccountPageURL in internal/localfiles/config.h" >&2; exit 1; }
command -v makensis >/dev/null || { echo "$0: makensis is missing (scripts/setup.sh windows)" >&2; exit 1; }

keyinfo=$bindir/release-key.txt
[ -r "$keyinfo" ] || { echo "$0: $keyinfo is missing (configure the build directory again)" >&2; exit 1; }
release_public=$(sed -n 's/^public=//p' "$keyinfo")
if [ "$(sed -n 's/^generated=//p' "$keyinfo")" = ON ]; then
  echo "TEST BUILD: the programs trust only the release key made for $bindir, not the project's" >&2
  echo "            (configure with -DAMBERVALE_RELEASE_PUBLIC_KEY=<64 hex> for a release)" >&2
  if [ -n "${AMBERVALE_SIGN_PFX:-}${AMBERVALE_RELEASE_KEY_FILE:-}" ] && [ "${AMBERVALE_TEST_BUILD:-}" != 1 ]; then
    echo "$0: refusing to sign a test build; set AMBERVALE_TEST_BUILD=1 if it is meant as one" >&2
    exit 1
  fi
fi
if [ -n "${AMBERVALE_RELEASE_KEY_FILE:-}" ]; then
  case ${AMBERVALE_RELEASE_URL:-} in
    https://?*) ;;
    *) echo "$0: AMBERVALE_RELEASE_URL must be the https folder the setup is published in" >&2; exit 1 ;;
  esac
  [ -r "${AMBERVALE_RELEASE_NOTE_FILE:-}" ] ||
    { echo "$0: AMBERVALE_RELEASE_NOTE_FILE must name the release note (German, one paragraph)" >&2; exit 1; }
fi

stage=$outdir/installer-stage
rm -rf "$stage"
mkdir -p "$stage"
exes=(ambervale-watcher.exe ambervale-watcher-bg.exe)
for exe in "${exes[@]}"; do
  [ -f "$bindir/$exe" ] || { echo "$0: $bindir/$exe is missing" >&2; exit 1; }
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$bindir/$exe"
done
# The setup's and the uninstaller's icon, the programs' own.
python3 "$root/cmd/ambervale-watcher/make_icons.py" "$stage"

sign=()
if [ -n "${AMBERVALE_SIGN_PFX:-}" ]; then
  echo "signing with $AMBERVALE_SIGN_PFX${AMBERVALE_SIGN_TIMESTAMP_URL:+, time stamps from $AMBERVALE_SIGN_TIMESTAMP_URL}" >&2
  (cd "$stage" && "$root/scripts/sign-windows.sh" "${exes[@]}")
  sign=(-DSIGN="$root/scripts/sign-windows.sh")
else
  echo "unsigned: no certificate (AMBERVALE_SIGN_PFX is not set)" >&2
fi

out=$outdir/AmbervaleWatcher-Setup-$version.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DBINDIR="$stage" -DICON="$stage/ambervale-well.ico" \
  -DACCOUNT_URL="$account_url" -DOUTFILE="$out" "${sign[@]}" "$root/installer/ambervale-watcher.nsi" >&2
rm -rf "$stage"
if [ -n "${AMBERVALE_RELEASE_KEY_FILE:-}" ]; then
  AMBERVALE_RELEASE_PUBLIC_KEY=$release_public "$root/scripts/sign-release.sh" "$out" \
    "${AMBERVALE_RELEASE_URL%/}/$(basename "$out")" "$AMBERVALE_RELEASE_NOTE_FILE" "$outdir/feed.json"
fi
echo "$out"
