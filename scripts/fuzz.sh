#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with the main project's `fuzz` preset
# (clang 19, AddressSanitizer and UndefinedBehaviorSanitizer, in build-fuzz/),
# and runs them.
#
#   scripts/fuzz.sh regress
#       Runs every target once over its seeds: for lua_fuzzer, lua_shallow_fuzzer
#       and sv_fuzzer
#       the real files in testdata/real-savedvariables and the hand-made
#       seeds in fuzz/seeds, for every other target its kept corpus
#       fuzz/corpora/TARGET; and generated extremes (deep nesting, very long
#       strings, numbers and lists). Fails on any crash, leak, sanitizer
#       report, hang or broken invariant. Takes well under two minutes.
#
#   scripts/fuzz.sh run TARGET [SECONDS]
#       Fuzzes TARGET for SECONDS (default 600), keeping the corpus it grows
#       in fuzz/corpus-work/TARGET (ignored by git) and any crashing input in
#       fuzz/corpus-work/. Reproduce a finding with:
#       build-fuzz/TARGET fuzz/corpus-work/crash-...
#
#   scripts/fuzz.sh merge TARGET
#       Adds to the kept corpus fuzz/corpora/TARGET a small set of inputs of
#       fuzz/corpus-work/TARGET that cover the code edges it lacks (libFuzzer's
#       set-cover merge, edges without hit counts, so the corpus stays
#       small); the inputs already kept stay. Run after a campaign, before
#       committing the kept corpus.
#
# Targets and what each checks besides "no crash, no leak, no hang":
#   lua_fuzzer         ParseLua; whatever is read is written and reads back equal
#   lua_shallow_fuzzer ParseLua with ShallowKeys; accepts and refuses as the full
#                      read, with the same message, and builds its tree less the
#                      skipped tables
#   sv_fuzzer          ParseSavedVariables; the rewritten root extracts equal
#   config_fuzzer      ParseConfig (config.toml); saved settings read back equal
#   key_fuzzer         ParseIdentity (device.key); no key material in errors;
#                      a saved identity reads back equal
#   state_fuzzer       ParseState (state.json); a saved record reads back equal
#   couple_fuzzer      APIClient::Couple on a scripted answer body; success and
#                      refusal as the status says, a rewritten answer decodes equal
#   upload_fuzzer      APIClient::Upload, the same way
#   market_fuzzer      DecodeMarketResponse; agrees with the Json-tree reader,
#                      a rewritten answer decodes equal
#   logline_fuzzer     lastLogTimestampIn (the log file's last time); only the
#                      last line with a time counts
#   devservice_fuzzer  the development service's Couple/Upload/Market on
#                      scripted requests (see fuzz/devservice_fuzzer.cc); every
#                      answer is JSON, refusals carry a reason, successes are
#                      accepted by the watcher's client
#   update_fuzzer      VerifyFeed (the release feed); nothing unsigned accepted,
#                      a signed manifest only with valid fields, a manifest
#                      changed after signing refused for its signature
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(lua_fuzzer lua_shallow_fuzzer sv_fuzzer config_fuzzer key_fuzzer state_fuzzer couple_fuzzer upload_fuzzer market_fuzzer
  logline_fuzzer devservice_fuzzer update_fuzzer)

usage() {
  echo "usage: scripts/fuzz.sh regress | run TARGET [SECONDS] | merge TARGET" >&2
  echo "targets: ${targets[*]}" >&2
  exit 2
}

mode=${1:-}
case "$mode" in
  regress) [ $# -eq 1 ] || usage ;;
  run) [ $# -ge 2 ] && [ $# -le 3 ] || usage ;;
  merge) [ $# -eq 2 ] && [ -d "fuzz/corpora/$2" ] || usage ;;
  *) usage ;;
esac
if [ "$mode" != regress ]; then
  case " ${targets[*]} " in *" $2 "*) ;; *) usage ;; esac
fi

scripts/setup.sh build fuzz

build=build-fuzz
jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p "$build"
# A build directory that fuzz/ once configured as a project of its own is
# configured anew.
fresh=()
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi
if ! { cmake --preset fuzz "${fresh[@]}" && cmake --build --preset fuzz -j "$jobs"; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log" >&2
  echo "fuzz: building the fuzz targets failed (full log: $build/build.log)" >&2
  exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Extreme inputs, generated rather than kept in git.
generated="$build/seeds-generated"
rm -rf "$generated"
mkdir -p "$generated" "$generated/json" "$generated/toml"
{ printf 'x = '; head -c 200000 /dev/zero | tr '\0' '{'; } >"$generated/deep_braces.lua"
{ printf 'x = {['; head -c 100000 /dev/zero | tr '\0' '{'; } >"$generated/deep_keys.lua"
{ printf 'x = "'; head -c 2000000 /dev/zero | tr '\0' 'a'; printf '\\n\\255\\0"'; } >"$generated/long_string.lua"
{ printf 'x = "'; for _ in $(seq 2000); do printf '\\0\\1\\255\\"\\\\\\\n'; done; printf '"'; } >"$generated/escapes.lua"
{ printf 'x = 1'; head -c 500000 /dev/zero | tr '\0' '0'; } >"$generated/long_integer.lua"
{ printf 'x = 0.'; head -c 500000 /dev/zero | tr '\0' '0'; printf '1e-99999999999999999999'; } >"$generated/long_fraction.lua"
{ printf 'x = {'; for _ in $(seq 20000); do printf '1,nil,[-1]=2,a=3,["a"]=4,'; done; printf '}'; } >"$generated/many_fields.lua"
{ printf 'x = 1 '; for _ in $(seq 20000); do printf -- '--[[ ]] -- c\n'; done; printf -- '--[['; } >"$generated/many_comments.lua"
head -c 200000 /dev/zero | tr '\0' '[' >"$generated/json/deep_arrays.json"
{ for _ in $(seq 20000); do printf '{"time":'; done; } >"$generated/json/deep_objects.json"
{ printf '{"version":1,"device_name":"'; head -c 2000000 /dev/zero | tr '\0' 'a'; printf '\\u00e4"}'; } \
  >"$generated/json/long_string.json"
{ printf '{"houses":['; for _ in $(seq 20000); do printf '{"house_id":1,"items":[{"item_id":2}]},'; done; printf '{}]}'; } \
  >"$generated/json/many_elements.json"
{ printf 'accounts = '; head -c 100000 /dev/zero | tr '\0' '['; } >"$generated/toml/deep_arrays.toml"
{ printf 'wow_root = "'; head -c 2000000 /dev/zero | tr '\0' 'a'; printf '"'; } >"$generated/toml/long_string.toml"

# Each target's seeds: the real files, the hand-made and the generated ones.
seed_files() {
  case "$1" in
    lua_fuzzer | lua_shallow_fuzzer | sv_fuzzer)
      find testdata/real-savedvariables fuzz/seeds "$generated" -maxdepth 1 -type f ! -name '*.tsv' ;;
    config_fuzzer) find "fuzz/corpora/$1" "$generated/toml" -type f ;;
    *) find "fuzz/corpora/$1" "$generated/json" -type f ;;
  esac | sort
}

case "$mode" in
  regress)
    for target in "${targets[@]}"; do
      mapfile -t seeds < <(seed_files "$target")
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
    corpus="fuzz/corpus-work/$target"
    seeds="fuzz/corpus-work/seeds-$target"
    rm -rf "$seeds"
    mkdir -p "$corpus" "$seeds"
    # Small seeds only: libFuzzer mutates best from short inputs.
    seed_files "$target" | while read -r f; do
      if [ "$(stat -c %s "$f")" -lt 65536 ]; then cp "$f" "$seeds/"; fi
    done
    exec "$build/$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix=fuzz/corpus-work/ "$corpus" "$seeds"
    ;;
  merge)
    target=$2
    kept="fuzz/corpora/$target"
    before=$(find "$kept" -type f | wc -l)
    mkdir -p "fuzz/corpus-work/$target"
    "$build/$target" -set_cover_merge=1 -use_counters=0 -timeout=20 -rss_limit_mb=4096 "$kept" "fuzz/corpus-work/$target" \
      >"$build/$target-merge.log" 2>&1 || { tail -n 20 "$build/$target-merge.log" >&2; exit 1; }
    echo "fuzz: $kept grew from $before to $(find "$kept" -type f | wc -l) inputs" >&2
    ;;
esac
