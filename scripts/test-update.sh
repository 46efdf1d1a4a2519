#!/usr/bin/env bash
# The watcher's own update end to end under Wine, with its icon on a display
# of its own (Xvfb) and the local service on loopback:
#
#   - the setup of this version (the "installed" one), and one of the next
#     patch version built from the same tree (AMBERVALE_VERSION_OVERRIDE, a
#     second configure in BINDIR/update-next that builds only the two
#     programs), both signed with a certificate made for the run;
#   - this version installed silently, coupled, uploading, its icon shown;
#   - the local service offers the next version in a signed feed, first with
#     a setup changed after its manifest was made: the tray offers it, the
#     menu click downloads it, the check refuses it, the player is told and
#     this version runs on, its download gone;
#   - then with the right setup: the menu click installs it, the next version
#     runs (its `version`, the uninstall entry), config.toml, device.key and
#     state.json are byte-identical, the logon entry is as before, and new
#     events go up.
#
#   scripts/test-update.sh [BINDIR]
#
# scripts/test-installer.sh runs it at its end. BINDIR holds the cross-built
# programs and ambervale-guidriver.exe (default build-windows); needs the
# Linux build's ambervale-devservice and ambervale-svgen, makensis,
# osslsigncode, openssl, Xvfb and python3. Wine runs in the prefix
# .cache/wine-installer, whose installation and data are reset first.
# AMBERVALE_BUILD_JOBS limits the next version's build (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bindir=$(cd "${1:-build-windows}" && pwd)

for tool in build/ambervale-devservice build/ambervale-svgen "$bindir/ambervale-guidriver.exe"; do
  [ -x "$tool" ] || [ -f "$tool" ] || { echo "$0: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
export WINEPREFIX=$root/.cache/wine-installer WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
# shellcheck source=scripts/wine.sh
. scripts/wine.sh

service_pid=""
bg_pid=""
cleanup() {
  if [ -n "$bg_pid" ]; then kill -KILL "$bg_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    timeout 30 tail --pid="$service_pid" -f /dev/null || true
  fi
  wine_display_stop
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { printf 'ok    %s\n' "$*"; }
fail() { printf 'FAIL  %s\n' "$*"; failures=$((failures + 1)); }
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
step() { printf '\n==> %s\n' "$*"; }
# Polls a command every half second for up to SECONDS; true once it holds.
eventually() {  # eventually SECONDS COMMAND...
  local limit=$1
  shift
  local i
  for i in $(seq 1 $((limit * 2))); do
    "$@" && return 0
    sleep 0.5
  done
  return 1
}

version=$(sed -n 's/^project(ambervale-watcher VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
next=${version%.*}.$((${version##*.} + 1))

step "setups of $version and $next, signed with a certificate made for this run"
mkdir -m 700 "$work/sign"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=Ambervale Watcher Test/O=Ambervale" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -addext "basicConstraints=critical,CA:FALSE" -keyout "$work/sign/test.key" -out "$work/sign/test.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$work/sign/test.key" -in "$work/sign/test.pem" -passout pass: -out "$work/sign/test.pfx"
# The programs trust the release key made for BINDIR: a test build.
export AMBERVALE_SIGN_PFX=$work/sign/test.pfx AMBERVALE_SIGN_PASSWORD="" AMBERVALE_TEST_BUILD=1
old_setup=$(scripts/build-installer.sh "$bindir" "$work/old" 2>/dev/null)
# The next version from the same tree: only the two programs, trusting the
# same release key.
release_key=$bindir/release-key.pem
public_key=$(sed -n 's/^public=//p' "$bindir/release-key.txt")
nextdir=$bindir/update-next
started=$(date +%s)
cmake -S . -B "$nextdir" -G Ninja --toolchain cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release -DAMBERVALE_WERROR=ON \
  -DAMBERVALE_BUILD_TESTS=OFF -DAMBERVALE_BUILD_TOOLS=OFF -DAMBERVALE_BUILD_BENCHMARKS=OFF \
  -DAMBERVALE_WINDOWS_DEPS="$(sed -n 's/^AMBERVALE_WINDOWS_DEPS:[A-Z]*=//p' "$bindir/CMakeCache.txt")" \
  -DAMBERVALE_VERSION_OVERRIDE="$next" -DAMBERVALE_RELEASE_PUBLIC_KEY="$public_key" >"$work/next-build.log" 2>&1 &&
  cmake --build "$nextdir" -j "${AMBERVALE_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target ambervale-watcher ambervale-watcher-bg \
    >>"$work/next-build.log" 2>&1 || { tail -n 30 "$work/next-build.log" >&2; exit 1; }
echo "the $next programs built in $(($(date +%s) - started)) s"
new_setup=$(scripts/build-installer.sh "$nextdir" "$work/new" 2>/dev/null)
unset AMBERVALE_SIGN_PFX AMBERVALE_SIGN_PASSWORD AMBERVALE_TEST_BUILD
check "the $next setup is signed" osslsigncode verify -CAfile "$work/sign/test.pem" -in "$new_setup" >/dev/null 2>&1
# The same setup with one byte of its code changed after signing: the
# manifest announces the right one.
cp "$new_setup" "$work/tampered.exe"
python3 -c 'import sys
p = sys.argv[1]
d = bytearray(open(p, "rb").read())
d[0x400] ^= 0xFF
open(p, "wb").write(d)' "$work/tampered.exe"

step "local service over HTTPS with a signed feed, and a WoW folder"
feed=$work/feed
mkdir -p "$feed" "$work/tls"
setup_name=AmbervaleWatcher-Setup-$next.exe
tools/devservice/test-certificates.sh "$work/tls" >/dev/null
mkfifo "$work/service.fifo"
build/ambervale-devservice --listen 127.0.0.1:0 --control --code UPDATE-1234 --quiet --updates "$feed" \
  --tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key" >"$work/service.fifo" 2>"$work/service.log" &
service_pid=$!
line=""
read -r -t 30 line <"$work/service.fifo" || true
case $line in
  "listening on "*) server=${line#listening on } ;;
  *) echo "$0: the local service did not start" >&2; cat "$work/service.log" >&2; exit 1 ;;
esac
# libcurl's Schannel code matches DNS names only: the service as localhost.
server=${server/\/\/127.0.0.1:/\/\/localhost:}
# The feed names the right setup; the file served is first the tampered one.
echo "Behebt Fehler beim Hochladen." >"$work/note.txt"
AMBERVALE_RELEASE_KEY_FILE=$release_key AMBERVALE_RELEASE_PUBLIC_KEY=$public_key \
  scripts/sign-release.sh "$new_setup" "$server/updates/$setup_name" "$work/note.txt" "$feed/feed.json" 2>/dev/null
cp "$work/tampered.exe" "$feed/$setup_name"
wowdir="$work/World of Warcraft/_retail_"
lua="$wowdir/WTF/Account/SAMPLE/SavedVariables/AmberVale.lua"
mkdir -p "$(dirname "$lua")"
build/ambervale-svgen --events 10 --market-items 0 --seed 7 "$lua" >/dev/null

step "Wine on Xvfb (prefix .cache/wine-installer), $version installed and running with its icon"
wine_display_start || { echo "$0: Wine did not start on Xvfb" >&2; exit 1; }
winpath() { winepath -w "$1" 2>/dev/null; }
unixpath() { winepath -u "$1" 2>/dev/null; }
regvalue() {
  wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p" | grep .
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\AmbervaleWatcher'
localappdata=$(unixpath "$(wine cmd /c 'echo %LOCALAPPDATA%' </dev/null 2>/dev/null | tr -d '\r')")
[ -n "$localappdata" ] || { echo "$0: Wine does not tell LOCALAPPDATA" >&2; exit 1; }
instdir="$localappdata/Programs/Ambervale Watcher"
datadir="$localappdata/Ambervale/watcher"
rm -rf "$instdir" "$datadir"
wine reg delete "$run_key" /v AmbervaleWatcher /f </dev/null >/dev/null 2>&1 || true
wine reg delete "$uninst_key" /f </dev/null >/dev/null 2>&1 || true
status=0
wine "$old_setup" /S /CODE=UPDATE-1234 "/WOWROOT=$(winpath "$wowdir")" "/SERVER=$server" \
  "/LOG=$(winpath "$work")\\install.log" </dev/null >/dev/null 2>&1 || status=$?
check "$version installed (exit code $status)" [ "$status" -eq 0 ]
# The feed of the local service; the first check soon after the start.
printf 'update_url = "%s"\n' "$server/updates/feed.json" >>"$datadir/config.toml"
runline=$(regvalue "$run_key" AmbervaleWatcher || true)
check "the logon entry runs the background program" [ -n "$runline" ]
log=$datadir/watcher.log
records() {  # records MSG: the log's records with that message
  grep -F "\"msg\":\"$1\"" "$log" 2>/dev/null || true
}
count() { records "$1" | wc -l; }
bg=$instdir/ambervale-watcher-bg.exe
start_background() {
  AMBERVALE_TEST_UPDATE_CHECK_AFTER=1s wine "$bg" run </dev/null >>"$work/bg.out" 2>&1 &
  bg_pid=$!
}
uploaded() {
  python3 -c 'import json,sys,urllib.request,ssl
c = ssl._create_unverified_context()
d = json.load(urllib.request.urlopen(sys.argv[1], context=c))["service"]["devices"]
print(d[-1]["events"] if d else 0)' "$server/_control/state"
}
start_background
uploaded_over() { [ "$(uploaded)" -gt "$1" ]; }
# The User-Agent of the last upload: the version of the watcher that sent it.
upload_agent() {
  python3 -c 'import json,sys,urllib.request,ssl
c = ssl._create_unverified_context()
s = json.load(urllib.request.urlopen(sys.argv[1], context=c))
print(s["endpoints"]["upload"]["last_request"]["headers"].get("user-agent", ""))' "$server/_control/state"
}
check "the uploads go (10 events)" eventually 120 uploaded_over 9
check "the icon and the notification of $next" eventually 120 \
  grep -qF '"msg":"notification shown","cause":"update_available"' "$log"
key_before=$(sha256sum <"$datadir/device.key")
config_before=$(sha256sum <"$datadir/config.toml")
state_before=$(sha256sum <"$datadir/state.json")
guidriver() { wine "$bindir/ambervale-guidriver.exe" "$@" </dev/null 2>&1 | sed 's/^/      /'; }
install_update=1008  # tray::TrayCommand::kInstallUpdate

step "the menu's „Update installieren ($next)“ with a setup changed after its manifest"
guidriver command AmbervaleWatcherTray "$install_update"
check "the download is refused: not the announced file" eventually 120 \
  grep -qF '"msg":"update not installed","version":"'"$next"'"' "$log"
check "the player is told" eventually 30 grep -qF '"msg":"notification shown","cause":"update_failed"' "$log"
check "the download is gone" bash -c '! ls "$1"/updates/*.exe* >/dev/null 2>&1' _ "$datadir"
check "no setup was started" [ "$(count "update setup started")" = 0 ]
check "$version runs on" kill -0 "$bg_pid"
check "$version is still installed" [ "$(regvalue "$uninst_key" DisplayVersion)" = "$version" ]

step "the menu's „Update installieren ($next)“ with the announced setup"
cp "$new_setup" "$feed/$setup_name"
starts=$(count "watcher started")
guidriver command AmbervaleWatcherTray "$install_update"
check "the setup is started" eventually 120 grep -qF '"msg":"update setup started","version":"'"$next"'"' "$log"
gone() { ! kill -0 "$1" 2>/dev/null; }
started_again() { [ "$(count "watcher started")" -gt "$starts" ]; }
check "the setup stops $version" eventually 60 gone "$bg_pid"
bg_pid=""
check "it stopped in order (its last record \"watcher exiting\", reason signal)" \
  bash -c 'grep -F "\"msg\":\"watcher exiting\"" "$1" | tail -n 1 | grep -qF "\"reason\":\"signal\""' _ "$log"
check "the setup starts $next" eventually 120 started_again
check "$next is installed" [ "$(regvalue "$uninst_key" DisplayVersion)" = "$next" ]
shown=$(wine "$instdir/ambervale-watcher.exe" version </dev/null 2>/dev/null | tr -d '\r')
check "the installed program says $next ($shown)" [ "$shown" = "ambervale-watcher $next" ]
check "device.key byte-identical" [ "$(sha256sum <"$datadir/device.key")" = "$key_before" ]
check "config.toml byte-identical" [ "$(sha256sum <"$datadir/config.toml")" = "$config_before" ]
check "state.json byte-identical" [ "$(sha256sum <"$datadir/state.json")" = "$state_before" ]
check "the logon entry as before" [ "$(regvalue "$run_key" AmbervaleWatcher || true)" = "$runline" ]
check "the setup's log says it started the watcher" \
  bash -c 'iconv -f UTF-16 -t UTF-8 "$1/updates/setup.log" | grep -q "Watcher wieder gestartet"' _ "$datadir"
before=$(uploaded)
build/ambervale-svgen --events 14 --market-items 0 --seed 8 "$lua" >/dev/null
check "the uploads go on (more than $before events)" eventually 180 uploaded_over "$before"
check "from $next ($(upload_agent))" [ "$(upload_agent)" = "ambervale-watcher/$next" ]

echo
if [ "$failures" -ne 0 ]; then
  echo "update tests: $failures failed" >&2
  exit 1
fi
echo "update tests: all passed"
