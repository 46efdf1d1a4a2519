#!/usr/bin/env bash
# Builds the per-user Windows installer AmbervaleWatcher-Setup-<version>.exe
# with NSIS from the two cross-built programs.
#
#   scripts/build-installer.sh [BINDIR [OUTDIR]]
#
# BINDIR holds ambervale-watcher.exe and ambervale-watcher-bg.exe (default
# build-windows); the installer goes to OUTDIR (default BINDIR). Prints its
# path. The programs are packed stripped of their debug information.
#
# With a code-signing certificate in the environment (AMBERVALE_SIGN_PFX and
# its password, optionally a time-stamping server: scripts/sign-windows.sh
# names the variables) the programs, the uninstaller and the setup are
# signed: the programs as copies in the staging folder before they are
# packed, the uninstaller and the setup by makensis as it writes them.
# Without one, all stay unsigned, and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bindir=$(cd "${1:-build-windows}" && pwd)
outdir=${2:-$bindir}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

version=$(sed -n 's/^project(ambervale-watcher VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "$0: no version in CMakeLists.txt" >&2; exit 1; }
# The account page the code page shows, the one beside the default server URL.
account_url=$(sed -n 's/^inline constexpr std::string_view kAccountPageURL = "\(.*\)";$/\1/p' internal/localfiles/config.h)
[ -n "$account_url" ] || { echo "$0: no kAccountPageURL in internal/localfiles/config.h" >&2; exit 1; }
command -v makensis >/dev/null || { echo "$0: makensis is missing (scripts/setup.sh windows)" >&2; exit 1; }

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
echo "$out"
