#!/usr/bin/env bash
# Builds the per-user Windows installer AmbervaleWatcher-Setup-<version>.exe
# with NSIS from the two cross-built programs.
#
#   scripts/build-installer.sh [BINDIR [OUTDIR]]
#
# BINDIR holds ambervale-watcher.exe and ambervale-watcher-bg.exe (default
# build-windows); the installer goes to OUTDIR (default BINDIR). Prints its
# path. The programs are packed stripped of their debug information.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bindir=$(cd "${1:-build-windows}" && pwd)
outdir=${2:-$bindir}
mkdir -p "$outdir"
outdir=$(cd "$outdir" && pwd)

version=$(sed -n 's/^project(ambervale-watcher VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "$0: no version in CMakeLists.txt" >&2; exit 1; }
command -v makensis >/dev/null || { echo "$0: makensis is missing (scripts/setup.sh windows)" >&2; exit 1; }

stage=$outdir/installer-stage
rm -rf "$stage"
mkdir -p "$stage"
for exe in ambervale-watcher.exe ambervale-watcher-bg.exe; do
  [ -f "$bindir/$exe" ] || { echo "$0: $bindir/$exe is missing" >&2; exit 1; }
  x86_64-w64-mingw32-strip -o "$stage/$exe" "$bindir/$exe"
done

out=$outdir/AmbervaleWatcher-Setup-$version.exe
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DBINDIR="$stage" -DOUTFILE="$out" \
  "$root/installer/ambervale-watcher.nsi" >&2
rm -rf "$stage"
echo "$out"
