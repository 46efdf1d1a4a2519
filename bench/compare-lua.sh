#!/usr/bin/env bash
# Compares the watcher's SavedVariables reader with the Lua interpreter on the
# generated 15 MB AmberVale.lua: `ambervale-svtool check FILE` against
# `lua5.4 -e 'dofile(FILE)'`, each run RUNS times (default 5), alternating.
# Prints the best wall time and the peak resident memory (GNU time's %M) of
# each and their ratios. Exits 1 when the reader is not at least 10 times as
# fast as lua5.4 or needs more memory than it.
#
#   bench/compare-lua.sh            (uses ./build, configured with the default preset)
#   RUNS=9 BUILD_DIR=build bench/compare-lua.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
runs=${RUNS:-5}

scripts/setup.sh build bench
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target ambervale-svtool ambervale-svgen >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
file="$tmp/AmberVale.lua"
"$build/ambervale-svgen" "$file"

# run NAME COMMAND...: one timed run; appends "microseconds kilobytes" to
# $tmp/NAME.
run() {
  local name=$1
  shift
  local start end
  start=$(date +%s%N)
  /usr/bin/time -f %M -o "$tmp/mem" "$@" >/dev/null
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(tail -n 1 "$tmp/mem")" >>"$tmp/$name"
}

for _ in $(seq "$runs"); do
  run svtool "$build/ambervale-svtool" check "$file"
  run lua lua5.4 -e "dofile('$file')"
done

# best NAME: the smallest time and the largest memory of its runs.
best() { sort -n "$tmp/$1" | awk 'NR == 1 { t = $1 } { if ($2 > m) m = $2 } END { print t, m }'; }
read -r sv_us sv_kb < <(best svtool)
read -r lua_us lua_kb < <(best lua)

awk -v size="$(wc -c <"$file")" -v runs="$runs" -v sv_us="$sv_us" -v sv_kb="$sv_kb" \
  -v lua_us="$lua_us" -v lua_kb="$lua_kb" 'BEGIN {
  printf "file: %.1f MB, best of %d runs each\n", size / 1e6, runs
  printf "ambervale-svtool check: %7.3f s  %7.1f MB peak\n", sv_us / 1e6, sv_kb / 1024
  printf "lua5.4 dofile:          %7.3f s  %7.1f MB peak\n", lua_us / 1e6, lua_kb / 1024
  printf "time ratio (lua5.4 / svtool):         %.1fx\n", lua_us / sv_us
  printf "peak memory ratio (svtool / lua5.4):  %.2f\n", sv_kb / lua_kb
  met = (lua_us >= 10 * sv_us && sv_kb <= lua_kb)
  print (met ? "target met" : "target NOT met") ": at least 10x faster, no more peak memory"
  exit(met ? 0 : 1)
}'
