#!/usr/bin/env bash
# Compares the watcher's SavedVariables reader with the Lua interpreter on the
# generated 15 MB AmberVale.lua: `ambervale-svtool check FILE` against
# `lua5.4 -e 'dofile(FILE)'`, each run RUNS times (default 5), alternating.
# Prints for each the best wall time, the best processor time (user + system,
# from the shell's `times`) and the peak resident memory (GNU time's %M), and
# their ratios. Exits 1 when the reader does not take at most a tenth of
# lua5.4's processor time, or needs more memory than it. Processor time
# decides because it does not depend on what else runs on the machine; on an
# idle machine the wall times agree with it.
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

# run NAME COMMAND...: one timed run; appends "wall_us cpu_us kilobytes" to
# $tmp/NAME.
run() {
  local name=$1
  shift
  local start end cpu
  start=$(date +%s%N)
  # `times` in the subshell: its own times, then its children's (the command).
  cpu=$( (/usr/bin/time -f %M -o "$tmp/mem" "$@" >/dev/null && times) | tail -n 1)
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(echo "$cpu" | awk '{
    n = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); n += p[1] * 60 + p[2] }
    printf "%d", n * 1e6 }') $(tail -n 1 "$tmp/mem")" >>"$tmp/$name"
}

for _ in $(seq "$runs"); do
  run svtool "$build/ambervale-svtool" check "$file"
  run lua lua5.4 -e "dofile('$file')"
done

# best NAME: the smallest wall time, the smallest processor time and the
# largest memory of its runs.
best() {
  awk 'NR == 1 || $1 < w { w = $1 } NR == 1 || $2 < c { c = $2 } $3 > m { m = $3 } END { print w, c, m }' "$tmp/$1"
}
read -r sv_wall sv_cpu sv_kb < <(best svtool)
read -r lua_wall lua_cpu lua_kb < <(best lua)

awk -v size="$(wc -c <"$file")" -v runs="$runs" -v sv_wall="$sv_wall" -v sv_cpu="$sv_cpu" -v sv_kb="$sv_kb" \
  -v lua_wall="$lua_wall" -v lua_cpu="$lua_cpu" -v lua_kb="$lua_kb" 'BEGIN {
  printf "file: %.1f MB, best of %d runs each\n", size / 1e6, runs
  printf "                        wall       processor  peak memory\n"
  printf "ambervale-svtool check: %7.3f s  %7.3f s  %7.1f MB\n", sv_wall / 1e6, sv_cpu / 1e6, sv_kb / 1024
  printf "lua5.4 dofile:          %7.3f s  %7.3f s  %7.1f MB\n", lua_wall / 1e6, lua_cpu / 1e6, lua_kb / 1024
  printf "time ratio (lua5.4 / svtool): wall %.1fx, processor %.1fx\n", lua_wall / sv_wall, lua_cpu / sv_cpu
  printf "peak memory ratio (svtool / lua5.4): %.2f\n", sv_kb / lua_kb
  met = (lua_cpu >= 10 * sv_cpu && sv_kb <= lua_kb)
  print (met ? "target met" : "target NOT met") ": at least 10x faster, no more peak memory"
  exit(met ? 0 : 1)
}'
