#!/usr/bin/env bash
# Builds ambervale-watcher and shows it at work on this machine, against the
# local service (build/ambervale-devservice) on loopback: a sample WoW folder
# with two game accounts, coupling, a first poll that uploads the addon's
# events and writes the service's name gaps into the files, the status
# report, a names upload after the "addon" resolved some names, and the
# running watcher writing market statistics into both files.
# Installs missing packages first. Everything happens in one temporary
# folder, which is removed at the end; nothing is left running, also when the
# script is interrupted. Exits non-zero when a step does not do what it shows.
#
#   scripts/demo.sh                    (builds into ./build, default preset)
#   BUILD_DIR=build scripts/demo.sh    (an existing build directory)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
scripts/setup.sh build test bench demo
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target ambervale-watcher ambervale-devservice ambervale-svgen ambervale-svtool >/dev/null
watcher=$PWD/$build/ambervale-watcher
svtool=$PWD/$build/ambervale-svtool

demo=$(mktemp -d -t ambervale-demo.XXXXXX)
service_pid=
watcher_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$watcher_pid" ] && kill -TERM "$watcher_pid" 2>/dev/null; then wait "$watcher_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null; then wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$demo"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The single-instance lock lives in the runtime directory: a private one
# keeps this watcher apart from one that may already run for this user.
export XDG_RUNTIME_DIR=$demo/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

# step TEXT: the line that explains what comes next.
bold='' plain=''
if [ -t 1 ]; then bold=$'\033[1m' plain=$'\033[0m'; fi
step() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }
# show COMMAND...: prints the command (the temporary folder as $DEMO), then runs it.
show() {
  local line="\$"
  for arg in "$@"; do
    arg=${arg//$demo/\$DEMO}
    arg=${arg//$PWD\//}
    case $arg in *[[:space:]\'\"]*) arg="\"$arg\"" ;; esac
    line+=" $arg"
  done
  echo "$line"
  "$@"
}
# short: the temporary folder as $DEMO in what passes through.
short() { sed "s|$demo|\$DEMO|g"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}
# wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1)) what=$2
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "timed out waiting for $what"
    sleep 0.2
  done
}
# gaps FILE: the item IDs listed under item_name_gaps, one a line.
gaps() {
  "$svtool" sv "$1" | awk '/"item_name_gaps"/ { if ($0 ~ /\[\]/) exit; on = 1; next }
    on && /\]/ { exit } on { gsub(/[ ,]/, ""); print }'
}
# lines FILE KEY [MAX]: the file's lines of one top-level key of AmbervaleDB,
# as the watcher writes them (one tab of indentation); MAX (12) lines at most.
lines() {
  awk -v key="$2" -v max="${3:-12}" '$0 ~ "^\t\\[\"" key "\"\\] = " { on = 1 }
    on { if (++n > max) { print "\t\t..."; exit } print } on && /^\t}/ { exit }' "$1"
}

accounts=(ELARA#1 ELARA#2)
wow="$demo/World of Warcraft/_retail_"
config=$demo/config.toml
log=$demo/watcher.log
code=DEMO-$RANDOM$RANDOM

step "1. Start the local service on loopback, with a one-time coupling code"
echo "\$ build/ambervale-devservice --listen 127.0.0.1:0 --code $code --quiet &"
"$PWD/$build/ambervale-devservice" --listen 127.0.0.1:0 --code "$code" --quiet >"$demo/service.out" 2>&1 &
service_pid=$!
wait_until 10 "the local service" grep -qs '^listening on ' "$demo/service.out"
server=$(sed -n 's/^listening on //p' "$demo/service.out")
cat "$demo/service.out"

step "2. A sample WoW folder with two accounts, as the game and the addon leave it"
# Two auction houses, so that each file gets its own market data; some items
# the game had not named yet, which the service will ask for.
gen() {
  "$PWD/$build/ambervale-svgen" --events 60 --market-items 0 --resolved-names 12 --name-gaps 0 --unnamed-items 6 "$@"
}
mkdir -p "$wow/WTF/Account/${accounts[0]}/SavedVariables" "$wow/WTF/Account/${accounts[1]}/SavedVariables"
file1=$wow/WTF/Account/${accounts[0]}/SavedVariables/AmberVale.lua
file2=$wow/WTF/Account/${accounts[1]}/SavedVariables/AmberVale.lua
gen --realm Eastwind --faction Horde --ruleset PvP --player Ysolde --seed 11 "$file1"
gen --realm Silverdawn --faction Alliance --ruleset RP --player Maelis --seed 12 "$file2"
find "$demo" -name AmberVale.lua -printf '%s bytes  %p\n' | sort -k3 | short
show "$svtool" sv "$file1"

step "3. Couple the device with the one-time code (key, config and state files go to \$DEMO)"
show "$watcher" couple --code "$code" --name Demo-PC --server "$server" --wow-root "$wow" --config "$config" | short
[ -f "$demo/device.key" ] || fail "couple wrote no device.key"

step "4. One poll: the events go up, the service's name gaps come back into the files"
show "$watcher" run --once --config "$config" --log "$log" | short
grep -q '"events upload accepted"' "$log" || fail "no events upload was accepted"
mapfile -t gaps1 < <(gaps "$file1")
mapfile -t gaps2 < <(gaps "$file2")
((${#gaps1[@]} > 0 && ${#gaps2[@]} > 0)) || fail "no name gaps were written into the files"
echo "item_name_gaps of ${accounts[0]}:"
lines "$file1" item_name_gaps

step "5. The local status report (reads only, contacts nobody)"
show "$watcher" status --config "$config" --log "$log" | short

step "6. The game runs the addon, which resolves some of those names on logout; the next poll sends them"
# The service's gaps are the device's, so both files list them all; each
# account's addon names two items of its own.
mapfile -t own2 < <(printf '%s\n' "${gaps2[@]}" | grep -vxF -e "${gaps1[0]}" -e "${gaps1[-1]}")
((${#gaps1[@]} >= 2 && ${#own2[@]} >= 2)) || fail "too few name gaps for the demo"
show "$svtool" names "$file1" "${gaps1[0]}=Greater Shadow Oil" "${gaps1[-1]}=Felcloth Bolt"
show "$svtool" names "$file2" "${own2[0]}=Elixir of Swiftness" "${own2[-1]}=Thorium Dust"
show "$watcher" run --once --config "$config" --log "$log" | short | { grep -E '^\$|"names upload accepted"' || true; }
[ "$(grep -c '"names upload accepted"' "$log")" -eq 2 ] || fail "the names were not sent from both files"
echo "item_name_gaps of ${accounts[0]} now (${gaps1[0]} and ${gaps1[-1]}, named in this file, are gone):"
lines "$file1" item_name_gaps
! gaps "$file1" | grep -qxF -e "${gaps1[0]}" -e "${gaps1[-1]}" || fail "the named IDs are still listed as gaps"

# A program started in the background by a script inherits SIGINT ignored,
# and the watcher keeps an inherited ignore (as under nohup): it is asked to
# stop with SIGTERM, as a service manager or a logout does.
step "7. The watcher runs until it has written market statistics into both files, then stops on SIGTERM"
echo "\$ build/ambervale-watcher run --interval 1s --config \$DEMO/config.toml --log \$DEMO/watcher.log &"
"$watcher" run --interval 1s --config "$config" --log "$log" >"$demo/run.out" 2>&1 &
watcher_pid=$!
has_market() { grep -q '^	\["market_data"\] = {' "$file1" && grep -q '^	\["market_data"\] = {' "$file2"; }
wait_until 30 "market data in both files" has_market
echo "market_data of ${accounts[0]} (first item):"
lines "$file1" market_data 10
echo "market_data of ${accounts[1]} (first item):"
lines "$file2" market_data 10
echo "\$ kill -TERM \$watcher"
kill -TERM "$watcher_pid"
status=0
wait "$watcher_pid" || status=$?
watcher_pid=
echo "exit code $status; the log's last records:"
tail -n 4 "$log" | short
[ "$status" -eq 0 ] || fail "the watcher ended with exit code $status"
tail -n 1 "$log" | grep -q '"msg":"watcher exiting"' || fail "the log does not end with \"watcher exiting\""

step "Done; the service stops and \$DEMO is removed"
