#!/usr/bin/env bash
# Shows from the system calls that the watcher's file replacements reach the
# disk: one `run --once` against the local service, traced with strace,
# writes state.json and the name gaps into an AmberVale.lua; for each,
# bench/durability_check.py checks the order exclusive create, write, flush
# of the file, rename, flush of the folder. A lost fsync fails it (a kill
# test cannot see one: the page cache survives a killed process).
#
#   bench/durability-check.sh        (uses ./build)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
scripts/setup.sh build
command -v strace >/dev/null || { echo "$0: strace is missing (apt-get install strace)" >&2; exit 1; }
python3 bench/durability_check_test.py
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target ambervale-watcher ambervale-devservice ambervale-svgen >/dev/null

work=$(mktemp -d -t ambervale-durability.XXXXXX)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then kill -TERM "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

code=DURABLE-$RANDOM$RANDOM
"$build/ambervale-devservice" --listen 127.0.0.1:0 --code "$code" --quiet >"$work/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 100); do grep -qs '^listening on ' "$work/service.out" && break; sleep 0.1; done
server=$(sed -n 's/^listening on //p' "$work/service.out")
[ -n "$server" ] || { echo "$0: the local service did not start" >&2; exit 1; }

wow=$work/wow/_retail_
file=$wow/WTF/Account/DURABLE#1/SavedVariables/AmberVale.lua
mkdir -p "$(dirname "$file")"
"$build/ambervale-svgen" --events 20 --market-items 0 --resolved-names 0 --name-gaps 0 --unnamed-items 5 --seed 3 "$file"
"$build/ambervale-watcher" couple --code "$code" --name Durable --server "$server" --wow-root "$wow" \
  --config "$work/config.toml" >/dev/null

strace -f -s 4096 -o "$work/trace" \
  -e trace=openat,open,write,pwrite64,fsync,fdatasync,rename,renameat,renameat2,close \
  "$build/ambervale-watcher" run --once --config "$work/config.toml" --no-log >/dev/null 2>&1
python3 bench/durability_check.py "$work/trace" state.json AmberVale.lua
