#!/usr/bin/env bash
# The Windows installer end to end under Wine, against the local service on
# loopback: builds AmbervaleWatcher-Setup-<version>.exe from the cross-built
# programs, then
#
#   - a wrong coupling code, codes with quotes or blanks (which must never
#     reach the command line), a start as administrator and a folder
#     without WTF\Account in silent mode end with a non-zero exit code and the German message in the log,
#     and install nothing (no files, no logon entry);
#   - the installer is built signed with a certificate made for the run:
#     the setup's signature holds (and fails against another certificate),
#     and the setup carries version information and the programs' icon;
#   - a silent install with code and WoW folder (spaces, "(x86)") installs
#     the programs, shortcuts, uninstall entry and logon entry, and couples
#     the device; the code is not in the setup log; both programs and the
#     uninstaller are signed, and the uninstaller says who it is;
#   - the background program started with the logon entry's command line
#     uploads the sample account's events;
#   - installing again over the running program (an upgrade) asks it to stop
#     through its named stop event, waits until it has stopped in order
#     (exit code 0, its log ending with "watcher exiting", reason "signal"),
#     starts it again and keeps key, configuration, state and log;
#   - a watcher that does not answer (frozen) is ended after the bounded
#     wait, and the upgrade goes on; a newer version installed is not
#     replaced silently;
#   - one table of WoW folders, silently: a trailing "\", a drive root, the
#     game's registry install path with a trailing "\", and _retail_ beside
#     _classic_era_ with the AmberVale.lua only in _classic_era_; each ends in
#     config.toml's wow_root, and `status` finds the file there; with the
#     file in both, the main folder is proposed, the log names the versions
#     and `status` finds both; a folder that is no WoW folder is refused
#     with the watcher's words, without the advice to start WoW;
#   - upgrades without config.toml or with a wow_root that is gone find the
#     folder again and keep key and state; autostart turned off (also in
#     Task Manager) stays off;
#   - the watcher's own update (/S /UPDATE) refuses without an installation
#     and to the installed version;
#   - WM_CLOSE to the watcher's session window stops it in order;
#   - a decoy ambervale-watcher-bg.exe started from another folder survives
#     install, upgrades and uninstall;
#   - a silent uninstall stops the running program in order as well, removes
#     programs, shortcuts and both entries and keeps the data; with
#     /REMOVEDATA the data goes too;
#   - with its pages, driven by ambervale-guidriver.exe (built with the
#     Windows tests): the flavour folders offered as choices, the one with
#     an AmberVale.lua first, one without it questioned, a folder without
#     WTF\Account refused, a quoted path accepted; a code with quotes
#     refused, a wrong code answered with the German message and corrected,
#     start at logon ticked, the finish page starting the watcher,
#     which uploads; the uninstaller's pages with the box for the data ticked;
#   - the pages as a player reads them: the folder page's choices for the
#     game's usual folder fit on one line each; the welcome page says what
#     this run asks (a new installation: folder and code; an upgrade of a
#     coupled device: only the start at logon); the code page gives the
#     account page's address, labels its field and says what its box will
#     show; the autostart page mentions the icon; the main folder proposed
#     and accepted on the page, naming the versions with the file; welcome and finish page
#     quote their buttons as these read; cancelling the setup and the
#     uninstaller asks first; the Start menu holds this version's entries
#     after installs and upgrades, the old coupling entry removed;
#   - at the end, the watcher's own update from this version to the next
#     (scripts/test-update.sh).
#
#   scripts/test-installer.sh [BINDIR]
#
# With AMBERVALE_INSTALLER_SHOTS=DIR Wine runs on a display of its own
# (Xvfb) and the folder page's picture goes to DIR/setup-wow-ordner.png.
#
# BINDIR holds ambervale-watcher.exe and ambervale-watcher-bg.exe (default
# build-windows). Needs build/ambervale-devservice and build/ambervale-svgen
# (the Linux build), makensis, osslsigncode, openssl and python3. Wine runs
# in its own prefix, .cache/wine-installer, whose installation and data are
# reset first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bindir=$(cd "${1:-build-windows}" && pwd)

for tool in build/ambervale-devservice build/ambervale-svgen; do
  [ -x "$tool" ] || { echo "$0: $tool is missing (the Linux build makes it)" >&2; exit 1; }
done

work=$(mktemp -d)
export WINEPREFIX=$root/.cache/wine-installer WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
# shellcheck source=scripts/wine.sh
. scripts/wine.sh

service_pid=""
bg_pid=""
decoy_pid=""
cleanup() {
  if [ -n "$bg_pid" ]; then kill -KILL "$bg_pid" 2>/dev/null || true; fi
  if [ -n "$decoy_pid" ]; then kill -KILL "$decoy_pid" 2>/dev/null || true; fi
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

step "installer, signed with a certificate made for this run"
# A self-signed code-signing certificate, trusted below as its own CA; it
# goes with $work.
mkdir -m 700 "$work/sign"
openssl rand -hex 24 >"$work/sign/password"
make_certificate() {  # make_certificate NAME: $work/sign/NAME.pem, and NAME.pfx with the password
  openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -nodes -subj "/CN=Ambervale Watcher Test/O=Ambervale" \
    -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
    -addext "basicConstraints=critical,CA:FALSE" -keyout "$work/sign/$1.key" -out "$work/sign/$1.pem" 2>/dev/null &&
    openssl pkcs12 -export -inkey "$work/sign/$1.key" -in "$work/sign/$1.pem" -passout "file:$work/sign/password" \
      -out "$work/sign/$1.pfx"
}
make_certificate test
make_certificate other
installer=$(AMBERVALE_TEST_BUILD=1 AMBERVALE_SIGN_PFX="$work/sign/test.pfx" \
  AMBERVALE_SIGN_PASSWORD_FILE="$work/sign/password" scripts/build-installer.sh "$bindir" "$work/out")
version=$(sed -n 's/^project(ambervale-watcher VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# Whether a file's Authenticode signature holds, against the given
# certificate as the only trusted one (default: the run's).
signed_by() {  # signed_by FILE [NAME]
  osslsigncode verify -CAfile "$work/sign/${2:-test}.pem" -in "$1" >"$work/verify.txt" 2>&1 ||
    { sed 's/^/      /' "$work/verify.txt" | tail -n 5; return 1; }
}

step "local service and a WoW folder with one account"
mkfifo "$work/service.fifo"
build/ambervale-devservice --listen 127.0.0.1:0 --control --code INSTALL-1234 --quiet \
  >"$work/service.fifo" 2>"$work/service.log" &
service_pid=$!
line=""
read -r -t 30 line <"$work/service.fifo" || true
case $line in
  "listening on "*) server=${line#listening on } ;;
  *) echo "$0: the local service did not start" >&2; cat "$work/service.log" >&2; exit 1 ;;
esac
events=20
# The usual place, with blanks and brackets in the path.
wowdir="$work/Program Files (x86)/World of Warcraft/_retail_"
# A version folder the game has not started in yet, and a folder that is
# no WoW folder at all.
nowow="$work/nowow/_retail_"
notwow="$work/Downloads"
mkdir -p "$wowdir/WTF/Account/SAMPLE/SavedVariables" "$nowow" "$notwow"
build/ambervale-svgen --events "$events" --market-items 0 --resolved-names 2 --name-gaps 0 --unnamed-items 2 \
  --seed 5 "$wowdir/WTF/Account/SAMPLE/SavedVariables/AmberVale.lua" >/dev/null
# Further WoW folders for the table below, each with the sample file.
sample() {
  mkdir -p "$1/WTF/Account/SAMPLE/SavedVariables"
  cp "$wowdir/WTF/Account/SAMPLE/SavedVariables/AmberVale.lua" "$1/WTF/Account/SAMPLE/SavedVariables/"
}
sample "$work/driveroot"
sample "$work/Games/WoW Reg/_retail_"

step "Wine (prefix .cache/wine-installer)"
if [ -n "${AMBERVALE_INSTALLER_SHOTS:-}" ]; then
  # Pictures of the pages need a display: Wine on Xvfb.
  wine_display_start || { echo "$0: Wine did not start on Xvfb" >&2; exit 1; }
else
  wine_start || { echo "$0: Wine did not start" >&2; exit 1; }
fi

winpath() { winepath -w "$1" 2>/dev/null; }
unixpath() { winepath -u "$1" 2>/dev/null; }
# A Windows environment variable's value (tried a few times: the first
# programs after Wine's start may find it still busy).
winenv() {
  local value=""
  for _ in 1 2 3 4 5; do
    value=$(wine cmd /c "echo %$1%" </dev/null 2>/dev/null | tr -d '\r' || true)
    [ -n "$value" ] && [ "$value" != "%$1%" ] && break
    sleep 1
  done
  printf '%s\n' "$value"
}
# One registry value's data, or nothing (and status 1) when it is missing.
regvalue() {
  wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p" | grep .
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninst_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\AmbervaleWatcher'

localappdata=$(unixpath "$(winenv LOCALAPPDATA)" || true)
appdata=$(unixpath "$(winenv APPDATA)" || true)
if [ -z "$localappdata" ] || [ -z "$appdata" ]; then
  echo "$0: Wine does not tell its profile folders (LOCALAPPDATA, APPDATA)" >&2
  exit 1
fi
instdir="$localappdata/Programs/Ambervale Watcher"
wininstdir=$(winpath "$instdir")
datadir="$localappdata/Ambervale/watcher"
smdir="$appdata/Microsoft/Windows/Start Menu/Programs/Ambervale Watcher"
shortcuts=("Ambervale Watcher Status.lnk" "Ambervale Watcher starten.lnk" "Ambervale-Ordner öffnen.lnk"
  "Ambervale Watcher deinstallieren.lnk")
# Earlier versions' entry for coupling, which only told a coupled device to
# use --force; coupling anew is the tray's "Neu koppeln …".
old_couple_shortcut="Ambervale Watcher koppeln.lnk"
# Whether the Start menu holds exactly the entries of this version.
start_menu_entries() {
  local s
  for s in "${shortcuts[@]}"; do [ -f "$smdir/$s" ] || { echo "      missing: $s"; return 1; }; done
  [ ! -e "$smdir/$old_couple_shortcut" ] || { echo "      left: $old_couple_shortcut"; return 1; }
}
wow_reg_key='HKLM\Software\WOW6432Node\Blizzard Entertainment\World of Warcraft'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
# The drive W: is a folder here: a WoW folder at a drive's root.
ln -sfn "$work/driveroot" "$WINEPREFIX/dosdevices/w:"

# What an earlier run left behind.
rm -rf "$instdir" "$datadir" "$smdir" "$WINEPREFIX/drive_c/World of Warcraft"
wine reg delete "$run_key" /v AmbervaleWatcher /f </dev/null >/dev/null 2>&1 || true
wine reg delete "$uninst_key" /f </dev/null >/dev/null 2>&1 || true
wine reg delete "$wow_reg_key" /f </dev/null >/dev/null 2>&1 || true
wine reg delete "$approved_key" /v AmbervaleWatcher /f </dev/null >/dev/null 2>&1 || true

# Runs the installer silently with the given options; its log goes to
# $work/NAME.log (UTF-8 copy in $work/NAME.txt). Sets $status.
setup() {
  local name=$1
  shift
  status=0
  wine "$installer" /S "$@" "/LOG=$(winpath "$work")\\$name.log" </dev/null >/dev/null 2>&1 || status=$?
  if [ -f "$work/$name.log" ]; then iconv -f UTF-16 -t UTF-8 "$work/$name.log" | tr -d '\r' >"$work/$name.txt"; fi
  touch "$work/$name.txt"
}
# Runs the uninstaller silently and waits for its copy in the temporary
# folder, which does the work after the started program has ended.
uninstall() {
  status=0
  wine "$instdir/uninstall.exe" /S "$@" </dev/null >/dev/null 2>&1 || status=$?
  local pid
  for pid in $(pgrep -f '~nsu[0-9A-Fa-f]*\.tmp\\Un' || true); do
    timeout 120 tail --pid="$pid" -f /dev/null || true
  done
}
nothing_installed() {
  [ ! -e "$instdir" ] && [ ! -e "$smdir" ] && ! regvalue "$run_key" AmbervaleWatcher >/dev/null &&
    ! regvalue "$uninst_key" DisplayName >/dev/null
}
files_exist() {
  local f
  for f; do [ -f "$f" ] || return 1; done
}
has_value() { regvalue "$1" "$2" >/dev/null; }
no_run_value() { ! has_value "$run_key" AmbervaleWatcher; }
# Whether a shortcut file holds the text (stored as UTF-16).
lnk_has() {
  python3 -c 'import sys; sys.exit(0 if sys.argv[2].encode("utf-16-le") in open(sys.argv[1], "rb").read() else 1)' \
    "$1" "$2"
}
service_state() {
  python3 -c 'import sys, urllib.request; sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())' \
    "$server/_control/state"
}
devices() { service_state | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["service"]["devices"]))'; }
# Events the service holds from the device coupled last.
uploaded_events() {
  service_state | python3 -c 'import json,sys; d=json.load(sys.stdin)["service"]["devices"]; print(d[-1]["events"] if d else 0)'
}
# A new coupling code at the service.
issue_code() {
  python3 -c 'import json, sys, urllib.request
r = urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=b"{\"code\":\"" + sys.argv[2].encode() + b"\"}",
                                               headers={"Content-Type": "application/json"}))
print(json.load(r)["code"])' "$server/_control/codes" "$1"
}
wow=$(winpath "$wowdir")
# A file's version strings and icon sizes, as ambervale-guidriver prints
# them (Key=value lines), into $work/version.txt.
guidriver=$bindir/ambervale-guidriver.exe
read_version() {
  wine "$guidriver" version "$(winpath "$1")" </dev/null 2>&1 | tr -d '\r' >"$work/version.txt"
}
# Whether $work/version.txt holds these Key=value lines.
version_has() {
  local line
  for line; do grep -qxF "$line" "$work/version.txt" || { sed 's/^/      /' "$work/version.txt"; return 1; }; done
}
# The sizes of the icon that the programs, the setup and the uninstaller show.
python3 cmd/ambervale-watcher/make_icons.py "$work/icons"
icon_sizes=$(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read()
print("icons=" + ",".join(str(d[6 + 16 * i] or 256) for i in range(struct.unpack_from("<H", d, 4)[0])))' \
  "$work/icons/ambervale-well.ico")
common_version=("ProductName=Ambervale Watcher" "CompanyName=Ambervale" "FileVersion=$version"
  "ProductVersion=$version" "$icon_sizes")

step "the setup says who it is and is signed"
check "the setup's signature holds" signed_by "$installer"
check "a signature by another certificate is refused" bash -c '! osslsigncode verify -CAfile "$1" -in "$2" >/dev/null 2>&1' \
  _ "$work/sign/other.pem" "$installer"
read_version "$installer"
check "the setup's version information and icon" version_has "${common_version[@]}" \
  "FileDescription=Ambervale Watcher Setup"
# config.toml's wow_root, read as TOML.
config_wow() {
  python3 -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb")).get("wow_root", ""))' \
    "$datadir/config.toml" 2>/dev/null
}
# Whether `status` of the installed program finds the sample account's file.
status_finds_file() {
  wine "$instdir/ambervale-watcher.exe" status </dev/null 2>/dev/null | tr -d '\r' >"$work/status.txt" || true
  grep -q '^ *- SAMPLE: .*AmberVale.lua' "$work/status.txt" || { sed 's/^/      /' "$work/status.txt"; return 1; }
}

# With a main folder: each version's account, named with its version.
status_finds_versions() {
  wine "$instdir/ambervale-watcher.exe" status </dev/null 2>/dev/null | tr -d '\r' >"$work/status.txt" || true
  grep -q 'SAMPLE (Retail)' "$work/status.txt" && grep -q 'SAMPLE (Classic Era)' "$work/status.txt" ||
    { sed 's/^/      /' "$work/status.txt"; return 1; }
}

step "silent install with a wrong code"
setup wrong-code /CODE=WRONG-0000 "/WOWROOT=$wow" "/SERVER=$server"
check "exit code is not 0 ($status)" [ "$status" -ne 0 ]
check "the log holds the German message" grep -q "Code ungültig, abgelaufen (10 Min.) oder bereits verwendet" \
  "$work/wrong-code.txt"
check "nothing installed, no logon entry" nothing_installed
check "no device key" [ ! -e "$datadir/device.key" ]

step "silent install with a code that holds quotes or blanks"
# Such a code never reaches the command line, where it would be options.
for bad in 'ABCD 1234' 'X" --server "http://127.0.0.1:9' "ABCD-1234'"; do
  setup bad-code "/CODE=$bad" "/WOWROOT=$wow" "/SERVER=$server"
  check "code [$bad]: exit code 2 ($status)" [ "$status" -eq 2 ]
  check "code [$bad]: the log says what a code holds" grep -q "nur aus Buchstaben, Ziffern" "$work/bad-code.txt"
  check "code [$bad]: nothing installed, the service not asked" nothing_installed
  rm -f "$work/bad-code.log"
done
check "no device coupled" [ "$(devices)" = 0 ]

step "started as administrator (User Account Control on, a full token)"
lua_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Policies\System'
lua_before=$(regvalue "$lua_key" EnableLUA || echo 0x0)
wine reg add "$lua_key" /v EnableLUA /t REG_DWORD /d 1 /f </dev/null >/dev/null 2>&1
setup elevated /CODE=INSTALL-1234 "/WOWROOT=$wow" "/SERVER=$server"
wine reg add "$lua_key" /v EnableLUA /t REG_DWORD /d "$((lua_before))" /f </dev/null >/dev/null 2>&1
check "exit code 5 ($status)" [ "$status" -eq 5 ]
check "the log says to start it without administrator rights" grep -q "ohne „Als Administrator ausführen“" "$work/elevated.txt"
check "nothing installed" nothing_installed

step "silent install with a folder without WTF\\Account"
setup wrong-folder /CODE=INSTALL-1234 "/WOWROOT=$(winpath "$nowow")" "/SERVER=$server"
check "exit code is not 0 ($status)" [ "$status" -ne 0 ]
check "the log names the missing folder" grep -q 'fehlt WTF\\Account' "$work/wrong-folder.txt"
check "a version folder without WTF: start WoW once" grep -q 'starte WoW einmal' "$work/wrong-folder.txt"
check "nothing installed" nothing_installed
check "the code was not used" [ "$(devices)" = 0 ]

step "silent install with a folder that is no WoW folder"
setup not-wow /CODE=INSTALL-1234 "/WOWROOT=$(winpath "$notwow")" "/SERVER=$server"
check "exit code 2 ($status)" [ "$status" -eq 2 ]
check "the log says what a WoW folder is, as the watcher does" grep -qF "„$(winpath "$notwow")“ ist kein WoW-Ordner: Er hat weder WTF\Account noch Versionsordner wie _retail_ oder _classic_. Wähle den Ordner „World of Warcraft“ oder einen Versionsordner darin." "$work/not-wow.txt"
check "no advice to start WoW" bash -c "! grep -q 'starte WoW' '$work/not-wow.txt'"
check "nothing installed" nothing_installed
check "the code was not used" [ "$(devices)" = 0 ]

step "the watcher's own update (/UPDATE) with nothing installed"
setup update-none /UPDATE "/SERVER=$server"
check "exit code 2 ($status)" [ "$status" -eq 2 ]
check "the log says an update needs an installation" grep -q "/UPDATE aktualisiert nur eine bestehende Installation" \
  "$work/update-none.txt"
check "nothing installed" nothing_installed

step "a decoy of the same name in another folder"
# Another program that happens to have the background program's name; no
# setup may end it.
decoy_pid=""
if [ -f "$guidriver" ]; then
  mkdir -p "$work/decoy"
  cp "$guidriver" "$work/decoy/ambervale-watcher-bg.exe"
  wine "$work/decoy/ambervale-watcher-bg.exe" sleep 3600 </dev/null >/dev/null 2>&1 &
  decoy_pid=$!
fi
# ambervale-guidriver fills in the pages and presses the buttons, and fails
# with what the window shows when a page or message does not come; the
# steps it took are shown above each check.
drive() {
  local name=$1
  shift
  local status=0
  wine "$guidriver" "$@" </dev/null >"$work/$name.steps" 2>&1 || status=$?
  sed 's/^/      /' "$work/$name.steps"
  return "$status"
}
decoy_alive() { [ -n "$decoy_pid" ] && kill -0 "$decoy_pid" 2>/dev/null; }
check "the decoy runs" decoy_alive

step "silent install with code and WoW folder"
setup install /CODE=INSTALL-1234 "/WOWROOT=$wow" "/SERVER=$server"
check "exit code 0 ($status)" [ "$status" -eq 0 ]
check "the log shows the coupling" grep -q "Kopplung erfolgreich!" "$work/install.txt"
for f in ambervale-watcher.exe ambervale-watcher-bg.exe uninstall.exe; do
  check "program file $f" [ -f "$instdir/$f" ]
done
for s in "${shortcuts[@]}"; do
  check "shortcut $s" [ -f "$smdir/$s" ]
done
check "no shortcut for coupling" [ ! -e "$smdir/$old_couple_shortcut" ]
check "status shortcut keeps a console open (cmd /k ... status)" \
  lnk_has "$smdir/Ambervale Watcher Status.lnk" "/k \"\"$wininstdir\\ambervale-watcher.exe\" status\""
check "uninstall entry DisplayName" [ "$(regvalue "$uninst_key" DisplayName)" = "Ambervale Watcher" ]
check "uninstall entry DisplayVersion" [ "$(regvalue "$uninst_key" DisplayVersion)" = "$version" ]
check "uninstall entry Publisher" [ "$(regvalue "$uninst_key" Publisher)" = "Ambervale" ]
check "uninstall entry EstimatedSize" has_value "$uninst_key" EstimatedSize
check "uninstall entry UninstallString" \
  [ "$(regvalue "$uninst_key" UninstallString)" = "\"$wininstdir\\uninstall.exe\"" ]
check "uninstall entry QuietUninstallString" \
  [ "$(regvalue "$uninst_key" QuietUninstallString)" = "\"$wininstdir\\uninstall.exe\" /S" ]
runline=$(regvalue "$run_key" AmbervaleWatcher || true)
check "logon entry runs the background program" [ "$runline" = "\"$wininstdir\\ambervale-watcher-bg.exe\" run" ]
check "device key and configuration written" files_exist "$datadir/device.key" "$datadir/config.toml"
check "the service knows the device" [ "$(devices)" = 1 ]
check "configuration holds the WoW folder" [ "$(config_wow)" = "$wow" ]
check "status finds the sample account's file" status_finds_file
check "the setup log holds the code only masked" bash -c '! grep -q INSTALL-1234 "$1"' _ "$work/install.txt"
for f in ambervale-watcher.exe ambervale-watcher-bg.exe uninstall.exe; do
  check "installed $f is signed" signed_by "$instdir/$f"
done
read_version "$instdir/uninstall.exe"
# NSIS gives the uninstaller the setup's version information.
check "the uninstaller's version information and icon" version_has "${common_version[@]}" \
  "FileDescription=Ambervale Watcher Setup"
check "the decoy still runs" decoy_alive

step "the background program, started as the logon entry says"
exe=${runline#\"}
exe=${exe%%\"*}
read -r -a args <<<"${runline#\"*\" }"
# Starts the background program as the logon entry says.
start_background() {
  wine "$exe" "${args[@]}" </dev/null >>"$work/bg.out" 2>&1 &
  bg_pid=$!
}
starts_logged() { grep -c '"msg":"watcher started"' "$datadir/watcher.log" 2>/dev/null || true; }
# Bounded wait until the log shows more starts than the given number.
wait_for_start() {
  for _ in $(seq 1 120); do
    [ "$(starts_logged)" -gt "$1" ] && return 0
    sleep 0.5
  done
}
# The installed background program's processes (not the decoy's).
bg_pattern='Ambervale Watcher.ambervale-watcher-bg\.exe'
# Whether the installed background program has ended (bounded wait).
background_gone() {
  for _ in $(seq 1 60); do
    pgrep -f "$bg_pattern" >/dev/null || return 0
    sleep 0.5
  done
  return 1
}
# Whether the log shows N ("any": some) stop requests through the stop event (or the
# event given second) and the program ended in order after the last one: no
# error, and "watcher exiting" with exit code 0 and reason "signal" as its
# last record.
stopped_in_order() {
  python3 - "$datadir/watcher.log" "$1" "${2:-STOP_EVENT}" <<'PY'
import json, sys
records = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
stops = [i for i, r in enumerate(records)
         if r.get("msg") == "received windows control event" and r.get("event") == sys.argv[3]]
if not stops or (sys.argv[2] != "any" and len(stops) != int(sys.argv[2])):
    sys.exit(f"{len(stops)} stop requests logged")
after = records[stops[-1] + 1:]
# A program started again afterwards (an upgrade) logs on in the same file:
# the stopped one's records end with its first "watcher exiting".
exits = [i for i, r in enumerate(after) if r.get("msg") == "watcher exiting"]
after = after[:exits[0] + 1] if exits else after
if any(r.get("level") == "ERROR" for r in after):
    sys.exit(f"errors after the stop request: {after}")
last = after[-1] if after else {}
if (last.get("msg"), last.get("exit_code"), last.get("reason")) != ("watcher exiting", 0, "signal"):
    sys.exit(f"last record: {last}")
PY
}
start_background
# The first poll runs at start; the wait ends as soon as the service has the
# events (bounded, in case the program fails).
for _ in $(seq 1 240); do
  [ "$(uploaded_events)" = "$events" ] && break
  kill -0 "$bg_pid" 2>/dev/null || break
  sleep 0.5
done
check "the service holds the sample account's $events events" [ "$(uploaded_events)" = "$events" ]
check "the log file is written" [ -s "$datadir/watcher.log" ]

step "installing again over the running program (upgrade)"
key_before=$(sha256sum <"$datadir/device.key")
config_before=$(sha256sum <"$datadir/config.toml")
state_before=$(sha256sum <"$datadir/state.json")
starts=$(starts_logged)
# The coupling entry an earlier version made.
cp "$smdir/Ambervale Watcher Status.lnk" "$smdir/$old_couple_shortcut"
setup upgrade "/SERVER=$server"
check "exit code 0 ($status)" [ "$status" -eq 0 ]
check "the Start menu holds this version's entries, the old coupling entry removed" start_menu_entries
check "the running background program was stopped" timeout 30 tail --pid="$bg_pid" -f /dev/null
bg_code=0
wait "$bg_pid" || bg_code=$?
bg_pid=""
check "it ended with exit code 0 ($bg_code)" [ "$bg_code" -eq 0 ]
check "it stopped in order on the stop event" stopped_in_order 1
check "the installer waited for it" grep -q "laufender Watcher beendet" "$work/upgrade.txt"
check "the installer started it again" grep -q "Watcher wieder gestartet" "$work/upgrade.txt"
wait_for_start "$starts"
check "the background program runs again" [ "$(starts_logged)" -gt "$starts" ]
check "device key kept" [ "$(sha256sum <"$datadir/device.key")" = "$key_before" ]
check "configuration kept" [ "$(sha256sum <"$datadir/config.toml")" = "$config_before" ]
check "state kept" [ "$(sha256sum <"$datadir/state.json")" = "$state_before" ]
check "logon entry still there" has_value "$run_key" AmbervaleWatcher

step "upgrade over a watcher that does not answer"
# A watcher that takes no stop request (frozen here; an older version has
# no stop event) is ended after the bounded wait, and the upgrade goes on.
starts=$(starts_logged)
frozen=$(pgrep -f "$bg_pattern" | head -n 1 || true)
check "the watcher started again by the upgrade runs" [ -n "$frozen" ]
if [ -n "$frozen" ]; then kill -STOP "$frozen"; fi
setup upgrade-frozen "/SERVER=$server"
check "exit code 0 ($status)" [ "$status" -eq 0 ]
check "the installer ended it after waiting" grep -q "Watcher reagiert nicht, wird abgebrochen" "$work/upgrade-frozen.txt"
check "the frozen watcher is gone" timeout 30 tail --pid="$frozen" -f /dev/null
wait_for_start "$starts"
check "the background program runs again" [ "$(starts_logged)" -gt "$starts" ]
check "device key, configuration and state kept" [ "$(sha256sum <"$datadir/device.key")" = "$key_before" ] &&
  [ "$(sha256sum <"$datadir/config.toml")" = "$config_before" ] &&
  [ "$(sha256sum <"$datadir/state.json")" = "$state_before" ]

step "a newer version installed is not replaced silently"
wine reg add "$uninst_key" /v DisplayVersion /d 99.0.0 /f </dev/null >/dev/null 2>&1
setup downgrade "/SERVER=$server"
check "exit code 3 ($status)" [ "$status" -eq 3 ]
check "the log names the newer version" grep -q "neuere Version 99.0.0" "$work/downgrade.txt"
wine reg add "$uninst_key" /v DisplayVersion /d "$version" /f </dev/null >/dev/null 2>&1
check "the background program was left alone" bash -c 'pgrep -f "$1" >/dev/null' _ "$bg_pattern"
# The watcher's own update installs only a newer version.
setup update-same /UPDATE "/SERVER=$server"
check "/UPDATE to the installed version: exit code 3 ($status)" [ "$status" -eq 3 ]
check "/UPDATE to the installed version: the log says it is not newer" \
  grep -q "Installiert ist bereits Version $version; das Update auf $version ist nicht neuer" "$work/update-same.txt"
check "/UPDATE to the installed version: the background program was left alone" \
  bash -c 'pgrep -f "$1" >/dev/null' _ "$bg_pattern"

step "WoW folders in silent mode, over the coupled installation"
# Each row: the /WOWROOT= value and the wow_root expected in config.toml.
rows=(
  "$wow\\|$wow"
  "W:\\|W:\\"
  "$wow|$wow"
)
for row in "${rows[@]}"; do
  given=${row%%|*}
  want=${row#*|}
  setup wowroot "/WOWROOT=$given" "/SERVER=$server"
  check "[$given]: exit code 0 ($status)" [ "$status" -eq 0 ]
  check "[$given]: wow_root is [$want] ($(config_wow))" [ "$(config_wow)" = "$want" ]
  check "[$given]: status finds the file" status_finds_file
  check "[$given]: device key and state kept" [ "$(sha256sum <"$datadir/device.key")" = "$key_before" ]
  rm -f "$work/wowroot.log"
done
check "the decoy still runs" decoy_alive

step "WM_CLOSE to the session window"
starts=$(starts_logged)
if [ -f "$guidriver" ] && pgrep -f "$bg_pattern" >/dev/null; then
  check "the session window takes WM_CLOSE" drive wm-close close AmbervaleWatcherSession
  check "the background program has ended" background_gone
  check "it stopped in order on WM_CLOSE" stopped_in_order 1 WM_CLOSE
else
  fail "no background program (or no $guidriver) for WM_CLOSE"
fi
check "the decoy still runs" decoy_alive

step "upgrades that find config.toml without a WoW folder"
config_before=$(sha256sum <"$datadir/config.toml")
mkdir -p "$WINEPREFIX/drive_c/World of Warcraft/_retail_/WTF/Account"
sample "$WINEPREFIX/drive_c/World of Warcraft/_classic_era_"
found='C:\World of Warcraft\_classic_era_'
rm "$datadir/config.toml"
setup noconfig "/SERVER=$server"
check "config.toml missing: exit code 0 ($status)" [ "$status" -eq 0 ]
check "config.toml missing: the folder found is written ($(config_wow))" [ "$(config_wow)" = "$found" ]
check "config.toml missing: status finds the file" status_finds_file
# A hand-edited file whose folder has gone: a literal string, comments.
printf '# mine\nserver_url = "%s"\nwow_root = '"'"'D:\\gone\\_retail_'"'"'\npoll_interval = "45s"\n' "$server" \
  >"$datadir/config.toml"
setup gone "/SERVER=$server"
check "wow_root gone: exit code 0 ($status)" [ "$status" -eq 0 ]
check "wow_root gone: the folder found is written ($(config_wow))" [ "$(config_wow)" = "$found" ]
check "wow_root gone: the other lines kept" \
  grep -qx '# mine' "$datadir/config.toml" && grep -qx 'poll_interval = "45s"' "$datadir/config.toml" &&
  grep -qx "server_url = \"$server\"" "$datadir/config.toml"
check "wow_root gone: device key and state kept" [ "$(sha256sum <"$datadir/device.key")" = "$key_before" ] &&
  [ "$(sha256sum <"$datadir/state.json")" = "$state_before" ]
rm -rf "$WINEPREFIX/drive_c/World of Warcraft"
setup back "/WOWROOT=$wow" "/SERVER=$server"
check "back to the first folder" [ "$(config_wow)" = "$wow" ]
start_background
wait_for_start "$starts"

step "silent uninstall while the background program runs"
uninstall
check "exit code 0 ($status)" [ "$status" -eq 0 ]
check "the background program has ended" background_gone
check "it stopped in order on the stop event" stopped_in_order any
check "programs, shortcuts, uninstall and logon entries removed" nothing_installed
check "the player's data kept" \
  files_exist "$datadir/device.key" "$datadir/config.toml" "$datadir/state.json" "$datadir/watcher.log"
check "the decoy still runs" decoy_alive

step "installing again without logon entry, then uninstalling with /REMOVEDATA"
setup reinstall /NOAUTOSTART "/SERVER=$server"
check "exit code 0 without a code, the device being coupled ($status)" [ "$status" -eq 0 ]
check "no logon entry" no_run_value
check "still one device at the service" [ "$(devices)" = 1 ]
setup keep-off "/SERVER=$server"
check "an upgrade keeps autostart off ($status)" no_run_value
wine reg add "$run_key" /v AmbervaleWatcher /d "\"$wininstdir\\ambervale-watcher-bg.exe\" run" /f </dev/null >/dev/null 2>&1
wine reg add "$approved_key" /v AmbervaleWatcher /t REG_BINARY /d 030000000000000000000000 /f </dev/null >/dev/null 2>&1
setup keep-off-tm "/SERVER=$server"
check "autostart turned off in Task Manager stays off ($status)" no_run_value
uninstall /REMOVEDATA
check "exit code 0 ($status)" [ "$status" -eq 0 ]
check "everything removed" nothing_installed
check "the player's data removed" [ ! -e "$datadir" ]
wine reg delete "$approved_key" /v AmbervaleWatcher /f </dev/null >/dev/null 2>&1 || true

step "fresh installs that find the WoW folder themselves"
# The game's registry install path, written with a trailing "\"; then
# _retail_ beside _classic_era_, the addon's file only in _classic_era_
# (the registry pointing at _retail_).
regroot=$(winpath "$work/Games/WoW Reg/_retail_")
mkdir -p "$WINEPREFIX/drive_c/World of Warcraft/_retail_/WTF/Account"
rows=(
  "$regroot\\|$regroot|"
  'C:\World of Warcraft\_retail_\|C:\World of Warcraft\_classic_era_|classic'
  'C:\World of Warcraft\_retail_\|C:\World of Warcraft|both'
)
n=0
for row in "${rows[@]}"; do
  IFS='|' read -r reg want extra <<<"$row"
  n=$((n + 1))
  if [ "$extra" = classic ]; then sample "$WINEPREFIX/drive_c/World of Warcraft/_classic_era_"; fi
  # Both versions with the addon's file: the main folder is proposed.
  if [ "$extra" = both ]; then sample "$WINEPREFIX/drive_c/World of Warcraft/_retail_"; fi
  wine reg add "$wow_reg_key" /v InstallPath /d "$reg" /f </dev/null >/dev/null 2>&1
  code=$(issue_code "FRESH-$n")
  setup fresh "/CODE=$code" "/SERVER=$server"
  check "registry [$reg]: exit code 0 ($status)" [ "$status" -eq 0 ]
  check "registry [$reg]: wow_root is [$want] ($(config_wow))" [ "$(config_wow)" = "$want" ]
  if [ "$extra" = both ]; then
    check "registry [$reg]: the log names the versions found" \
      grep -qE '„C:\\World of Warcraft“ ist der WoW-Hauptordner; AmberVale.lua gefunden für: (Classic Era, Retail|Retail, Classic Era)\.$' "$work/fresh.txt"
    check "registry [$reg]: status finds both versions' files" status_finds_versions
  else
    check "registry [$reg]: status finds the file" status_finds_file
  fi
  uninstall /REMOVEDATA
  rm -f "$work/fresh.log"
done
wine reg delete "$wow_reg_key" /f </dev/null >/dev/null 2>&1 || true
check "the decoy still runs" decoy_alive

step "the folder page's choices, where the game usually is"
if [ -f "$guidriver" ]; then
  # The game's usual folder, the longest path the search names on its own,
  # with two flavours: each choice shows its flavour on one line, the path
  # is the field's. Cancelling asks first.
  rm -rf "$WINEPREFIX/drive_c/World of Warcraft"
  usual="$WINEPREFIX/drive_c/Program Files (x86)/World of Warcraft"
  mkdir -p "$usual/_retail_/WTF/Account"
  sample "$usual/_classic_era_"
  wine "$installer" "/SERVER=$server" "/LOG=$(winpath "$work")\\gui-fits.log" </dev/null >/dev/null 2>&1 &
  gui_pid=$!
  shot=()
  if [ -n "${AMBERVALE_INSTALLER_SHOTS:-}" ]; then shot=(shot "$(winpath "$work")\\wow-page.bmp"); fi
  check "a new installation's welcome page says it asks for the folder and a code, and names its button" \
    drive gui-fits window "Ambervale Watcher" page "richtet den Ambervale Watcher" \
    page "Er fragt nach deinem WoW-Ordner und einem Kopplungscode" names-button 1 press 1 \
    page '_classic_era_ (AmberVale.lua gefunden)' page '_retail_ (noch keine AmberVale.lua)' \
    edit-has 0 'C:\Program Files (x86)\World of Warcraft\_classic_era_' \
    fits '(AmberVale.lua gefunden)' fits '(noch keine AmberVale.lua)' "${shot[@]}" \
    press 2 answer "Installation von Ambervale Watcher wirklich abbrechen" 7 page '_retail_ (noch' \
    press 2 answer "Installation von Ambervale Watcher wirklich abbrechen" 6 gone
  timeout 60 tail --pid="$gui_pid" -f /dev/null || true
  # A setup left on its pages by a failed step would answer the next one.
  kill -KILL "$gui_pid" 2>/dev/null || true
  if [ -n "${AMBERVALE_INSTALLER_SHOTS:-}" ]; then
    mkdir -p "$AMBERVALE_INSTALLER_SHOTS"
    check "a picture of the folder page" convert "$work/wow-page.bmp" "$AMBERVALE_INSTALLER_SHOTS/setup-wow-ordner.png"
  fi
  rm -rf "$usual"
  check "nothing installed" nothing_installed
  # Both versions with the addon's file: the main folder is proposed first
  # and named with them; a folder that is no WoW folder is refused; the main
  # folder is accepted, and the setup says which versions have the file.
  sample "$usual/_retail_"
  sample "$usual/_classic_era_"
  wine "$installer" "/SERVER=$server" "/LOG=$(winpath "$work")\\gui-main.log" </dev/null >/dev/null 2>&1 &
  gui_pid=$!
  check "the main folder proposed, refused folders said why, the main folder accepted with its versions named" \
    drive gui-main window "Ambervale Watcher" press 1 \
    page 'World of Warcraft (AmberVale.lua gefunden für: ' page '_classic_era_ (AmberVale.lua gefunden)' \
    edit-has 0 'C:\Program Files (x86)\World of Warcraft' \
    edit 0 "$(winpath "$notwow")" press 1 message 'ist kein WoW-Ordner: Er hat weder WTF\Account noch Versionsordner' \
    edit 0 "$(winpath "$nowow")" press 1 message 'starte WoW einmal' \
    edit 0 'C:\Program Files (x86)\World of Warcraft' press 1 \
    message '„C:\Program Files (x86)\World of Warcraft“ ist der WoW-Hauptordner; AmberVale.lua gefunden für: ' \
    page "Kopplungscode" press 2 answer "Installation von Ambervale Watcher wirklich abbrechen" 6 gone
  timeout 60 tail --pid="$gui_pid" -f /dev/null || true
  kill -KILL "$gui_pid" 2>/dev/null || true
  rm -rf "$usual"
  check "nothing installed" nothing_installed
else
  fail "$guidriver is missing (the Windows build makes it)"
fi

step "installing and uninstalling through the pages, as a player does"
if [ -f "$guidriver" ]; then
  code=$(issue_code GUI-5678)
  # The usual install folder with two flavours, the addon's file only in
  # _classic_era_, which the WoW page offers first.
  usual="$WINEPREFIX/drive_c/World of Warcraft"
  mkdir -p "$usual/_retail_/WTF/Account"
  sample "$usual/_classic_era_"
  wine "$installer" "/SERVER=$server" "/LOG=$(winpath "$work")\\gui.log" </dev/null >/dev/null 2>&1 &
  gui_pid=$!
  check "welcome page, then the WoW folder: flavours offered, the one with the file first" \
    drive gui-wow window "Ambervale Watcher" page "Willkommen" names-button 1 press 1 \
    page 'WTF\Account' page '_retail_ (noch keine AmberVale.lua)' page '_classic_era_ (AmberVale.lua gefunden)' \
    edit-has 0 'C:\World of Warcraft\_classic_era_' click '_retail_ (noch' edit-has 0 'C:\World of Warcraft\_retail_' \
    press 1 answer 'noch keine AmberVale.lua' 7 \
    edit 0 "$(winpath "$nowow")" press 1 message 'fehlt WTF\Account' \
    edit 0 "\"$wow\\\"" press 1 page "Kopplungscode"
  account_url=$(sed -n 's/^inline constexpr std::string_view kAccountPageURL = "\(.*\)";$/\1/p' internal/localfiles/config.h)
  check "coupling: the page gives the account page's address, names the field and says what the box shows" \
    drive gui-page window "Ambervale Watcher" page "$account_url" page "Kopplungscode:" \
    edit-has 1 "Hier erscheint die Antwort des Watchers"
  check "coupling: a code with quotes refused, a wrong code shows the German message and may be corrected" \
    drive gui-code window "Ambervale Watcher" edit 0 'X" --server "http://127.0.0.1:9' press 1 message "nur aus Buchstaben" \
    edit 0 WRONG-0000 press 1 message "fehlgeschlagen" \
    edit-has 1 "Code ung" edit 0 "$code" press 1 message "Kopplung erfolgreich"
  check "start at logon ticked by default; the finish page starts the watcher" \
    drive gui-finish window "Ambervale Watcher" page "Anmeldung starten" ticked "Anmeldung starten" 1 \
    page "mit einem Symbol im Infobereich" press 1 \
    page "jetzt im Hintergrund starten" ticked "jetzt im Hintergrund starten" 1 names-button 1 press 1 gone
  rm -rf "$usual"
  status=0
  timeout 60 tail --pid="$gui_pid" -f /dev/null || true
  wait "$gui_pid" || status=$?
  check "exit code 0 ($status)" [ "$status" -eq 0 ]
  check "a new device at the service" [ "$(devices)" = 5 ]
  check "the typed folder, quotes and trailing \\ taken off, is wow_root" [ "$(config_wow)" = "$wow" ]
  check "logon entry" has_value "$run_key" AmbervaleWatcher
  for _ in $(seq 1 240); do
    [ "$(uploaded_events)" = "$events" ] && break
    sleep 0.5
  done
  check "the watcher started by the finish page uploads the $events events" [ "$(uploaded_events)" = "$events" ]
  check "the Start menu holds this version's entries" start_menu_entries
  # An upgrade of the coupled device with its folder in config.toml asks
  # only for the start at logon, and says so.
  wine "$installer" "/SERVER=$server" "/LOG=$(winpath "$work")\\gui-upgrade.log" </dev/null >/dev/null 2>&1 &
  gui_pid=$!
  check "an upgrade's welcome page says what it will do; it asks only for the start at logon" \
    drive gui-upgrade window "Ambervale Watcher" page "aktualisiert den Ambervale Watcher auf Version $version" \
    page "er fragt nur, ob der Watcher bei der Windows-Anmeldung starten soll" press 1 \
    page "Anmeldung starten" ticked "Anmeldung starten" 1 press 1 \
    page "jetzt im Hintergrund starten" press 1 gone
  timeout 120 tail --pid="$gui_pid" -f /dev/null || true
  kill -KILL "$gui_pid" 2>/dev/null || true
  check "after the upgrade the Start menu holds this version's entries" start_menu_entries
  wine "$instdir/uninstall.exe" </dev/null >/dev/null 2>&1 || true
  check "uninstalling with the box for the data ticked" \
    drive gui-uninstall window "Ambervale Watcher" \
    press 2 answer "Deinstallation von Ambervale Watcher wirklich abbrechen" 7 press 1 page "Auch meine Daten" \
    ticked "Auch meine Daten" 0 tick "Auch meine Daten" 1 press 1 page "abgeschlossen" press 1 gone
  check "the background program has ended" background_gone
  check "everything removed" nothing_installed
  check "the player's data removed" [ ! -e "$datadir" ]
  check "the decoy still runs" decoy_alive
else
  fail "$guidriver is missing (the Windows build makes it)"
fi

step "the watcher's own update from $version to the next version (scripts/test-update.sh)"
# Its own Wine on Xvfb in this prefix, and its own local service.
wine_display_stop
if [ -n "$service_pid" ]; then
  kill -TERM "$service_pid" 2>/dev/null || true
  timeout 30 tail --pid="$service_pid" -f /dev/null || true
  service_pid=""
fi
check "the update installs the next version, and refuses a setup that is not the announced one" \
  scripts/test-update.sh "$bindir"

echo
if [ "$failures" -ne 0 ]; then
  echo "installer tests: $failures failed" >&2
  exit 1
fi
echo "installer tests: all passed"
