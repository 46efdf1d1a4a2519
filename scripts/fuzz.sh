#!/usr/bin/env bash
# Builds the libFuzzer targets of the SavedVariables reader (fuzz/) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs them.
#
#   scripts/fuzz.sh regress
#       Runs every target once over its seed corpus: the real files in
#       testdata/real-savedvariables, the hand-made seeds in fuzz/seeds and
#       generated extremes (deep nesting, very long strings, numbers and
#       lists). Fails on any crash, leak, sanitizer report, hang or
#       round-trip mismatch. Takes well under two minutes.
#
#   scripts/fuzz.sh run TARGET [SECONDS]
#       Fuzzes TARGET (lua_fuzzer or sv_fuzzer) for SECONDS (default 600),
#       keeping the corpus it grows in fuzz/corpus-work/TARGET (ignored by
#       git) and any crashing input in fuzz/corpus-work/. Reproduce a
#       finding with: build-fuzz/TARGET fuzz/corpus-work/crash-...
#
# Targets: lua_fuzzer (ParseLua; whatever is read is written and must read
# back equal) and sv_fuzzer (ParseSavedVariables; the rewritten root must
# extract to the same record).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh regress | run lua_fuzzer|sv_fuzzer [SECONDS]" >&2
  exit 2
}

mode=${1:-}
case "$mode" in
  regress) [ $# -eq 1 ] || usage ;;
  run) [ $# -ge 2 ] && [ $# -le 3 ] || usage ;;
  *) usage ;;
esac

scripts/setup.sh build fuzz

build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build"
if ! { cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j "$jobs"; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  echo "fuzz: building the fuzz targets failed (full log: $build/build.log)" >&2
  exit 1
fi

targets=(lua_fuzzer sv_fuzzer)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Extreme inputs, generated rather than kept in git.
generated="$build/seeds-generated"
rm -rf "$generated"
mkdir -p "$generated"
{ printf 'x = '; head -c 200000 /dev/zero | tr '\0' '{'; } >"$generated/deep_braces.lua"
{ printf 'x = {['; head -c 100000 /dev/zero | tr '\0' '{'; } >"$generated/deep_keys.lua"
{ printf 'x = "'; head -c 2000000 /dev/zero | tr '\0' 'a'; printf '\\n\\255\\0"'; } >"$generated/long_string.lua"
{ printf 'x = "'; for _ in $(seq 2000); do printf '\\0\\1\\255\\"\\\\\\\n'; done; printf '"'; } >"$generated/escapes.lua"
{ printf 'x = 1'; head -c 500000 /dev/zero | tr '\0' '0'; } >"$generated/long_integer.lua"
{ printf 'x = 0.'; head -c 500000 /dev/zero | tr '\0' '0'; printf '1e-99999999999999999999'; } >"$generated/long_fraction.lua"
{ printf 'x = {'; for _ in $(seq 20000); do printf '1,nil,[-1]=2,a=3,["a"]=4,'; done; printf '}'; } >"$generated/many_fields.lua"
{ printf 'x = 1 '; for _ in $(seq 20000); do printf -- '--[[ ]] -- c\n'; done; printf -- '--[['; } >"$generated/many_comments.lua"

# Each target's seeds: the real files, the hand-made and the generated ones.
seed_files() {
  find testdata/real-savedvariables fuzz/seeds "$generated" -type f ! -name '*.tsv' | sort
}

case "$mode" in
  regress)
    mapfile -t seeds < <(seed_files)
    for target in "${targets[@]}"; do
      echo "fuzz: $target over ${#seeds[@]} seeds" >&2
      # Each input once; a crash, sanitizer report or an input running longer
      # than the timeout fails the run.
      if ! "$build/$target" -timeout=60 -rss_limit_mb=4096 -error_exitcode=77 "${seeds[@]}" \
        >"$build/$target.log" 2>&1; then
        tail -n 60 "$build/$target.log" >&2
        echo "fuzz: $target FAILED (full log: $build/$target.log)" >&2
        exit 1
      fi
    done
    echo "fuzz: all seeds passed" >&2
    ;;
  run)
    target=$2
    seconds=${3:-600}
    case " ${targets[*]} " in *" $target "*) ;; *) usage ;; esac
    corpus="fuzz/corpus-work/$target"
    mkdir -p "$corpus" fuzz/corpus-work/seeds
    # Small seeds only: libFuzzer mutates best from short inputs.
    find testdata/real-savedvariables fuzz/seeds -type f -size -64k ! -name '*.tsv' -exec cp {} fuzz/corpus-work/seeds/ \;
    exec "$build/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
      -artifact_prefix=fuzz/corpus-work/ "$corpus" fuzz/corpus-work/seeds
    ;;
esac
