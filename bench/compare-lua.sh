#!/usr/bin/env bash
# Compares the watcher's SavedVariables reader with the Lua interpreter and
# with a scalar tokenizer (the floor: bench/lua_tokenizer.h), whole processes,
# on two generated files: svgen's default (16.6 MB) and one with 80,000
# market items per house (59.5 MB). Per file, every command runs once per
# round for RUNS rounds (default 7), in an order shuffled anew each round, and bench/compare_lua.py prints
# the medians of wall time, processor time and peak resident memory:
#
#   lua5.4 dofile   lua5.4 -e 'dofile(FILE)'
#   svtool check    ambervale-svtool check FILE
#   full parse      ambervale-read-once full FILE: ParseLua, tree freed
#   poll read       ambervale-read-once extract FILE: LoadSavedVariables, as
#                   the poll, the idle re-read and status read (market tables
#                   checked, not built)
#   tokenizer       ambervale-read-once tokens FILE
#
# and the ratios it is held to: the poll read at least 25x faster than
# lua5.4, the full parse at least 12x faster and at most 1.3x the tokenizer,
# the full parse's peak at most 0.9x lua5.4's. With BASE_BUILD_DIR (a build
# of an earlier commit with ambervale-svtool and ambervale-read-once) its
# programs run in the same rounds, and the poll read's peak is held to at
# most half of the earlier one's. Exits 1 when a ratio is not met.
#
#   bench/compare-lua.sh            (uses ./build, configured with the default preset)
#   RUNS=9 BUILD_DIR=build BASE_BUILD_DIR=../main-build/build bench/compare-lua.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
runs=${RUNS:-7}

scripts/setup.sh build bench
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target ambervale-svtool ambervale-svgen ambervale-read-once >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/ambervale-svgen" "$tmp/AmberVale.lua"
"$build/ambervale-svgen" --market-items 80000 "$tmp/AmberVale-60.lua"

base=()
[ -n "${BASE_BUILD_DIR:-}" ] && base=(--base "$BASE_BUILD_DIR")
python3 bench/compare_lua.py --build "$build" "${base[@]}" --runs "$runs" "$tmp/AmberVale.lua" "$tmp/AmberVale-60.lua"
