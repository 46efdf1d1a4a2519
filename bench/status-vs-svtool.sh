#!/usr/bin/env bash
# Compares `ambervale-watcher status` on a WoW folder with three accounts, each
# holding the generated 15 MB AmberVale.lua, with reading the same three files
# with `ambervale-svtool check` (one run per file). The status command reads
# the configuration (naming the WoW folder), a state file with the three
# accounts and every file once. Each is run RUNS times (default 5),
# alternating. Prints for each the median wall time and the median processor
# time (user + system, from the shell's `times`) and their ratios. Exits 1
# when status takes more than 1.1 times svtool's wall time (status reads the
# files as the poll does, without building the market tables).
#
#   bench/status-vs-svtool.sh            (uses ./build, configured with the default preset)
#   RUNS=9 BUILD_DIR=build bench/status-vs-svtool.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
runs=${RUNS:-5}

scripts/setup.sh build
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target ambervale-watcher ambervale-svtool ambervale-svgen >/dev/null

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
accounts=(ALPHA BRAVO CHARLIE)
files=()
for account in "${accounts[@]}"; do
  dir="$tmp/wow/WTF/Account/$account/SavedVariables"
  mkdir -p "$dir"
  files+=("$dir/AmberVale.lua")
done
"$build/ambervale-svgen" "${files[0]}"
cp "${files[0]}" "${files[1]}"
cp "${files[0]}" "${files[2]}"

mkdir -p "$tmp/conf" "$tmp/runtime"
chmod 700 "$tmp/runtime"
printf "wow_root = '%s'\n" "$tmp/wow" >"$tmp/conf/config.toml"
{
  printf '{\n  "version": 1,\n  "accounts": {\n'
  sep=""
  for account in "${accounts[@]}"; do
    key=$(echo "$account" | tr '[:upper:]' '[:lower:]')
    printf '%s    "%s": {"account": "%s", "has_uploaded": true, "upload_state": ' "$sep" "$key" "$account"
    printf '{"last_marker": {"timestamp": 1765689600, "content_hash": "0123456789abcdef"}, '
    printf '"open_name_gaps": [11, 12, 13], "sent_name_ids": [10]}, "last_upload_at": "2026-12-14T06:00:00Z"}'
    sep=$',\n'
  done
  printf '\n  }\n}\n'
} >"$tmp/conf/state.json"

# The report must be whole: one line per account file, none unreadable.
XDG_RUNTIME_DIR="$tmp/runtime" "$build/ambervale-watcher" status --config "$tmp/conf/config.toml" >"$tmp/report"
if [ "$(grep -c 'AmberVale.lua (ungesendete Änderungen: [jn]' "$tmp/report")" != 3 ]; then
  echo "status did not read the three files:" >&2
  cat "$tmp/report" >&2
  exit 1
fi

# run NAME COMMAND...: one timed run; appends "wall_us cpu_us" to $tmp/NAME.
run() {
  local name=$1
  shift
  local start end cpu
  start=$(date +%s%N)
  # `times` in the subshell: its own times, then its children's (the command).
  cpu=$( ("$@" >/dev/null && times) | tail -n 1)
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(echo "$cpu" | awk '{
    n = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); n += p[1] * 60 + p[2] }
    printf "%d", n * 1e6 }')" >>"$tmp/$name"
}

status() {
  XDG_RUNTIME_DIR="$tmp/runtime" "$build/ambervale-watcher" status --config "$tmp/conf/config.toml"
}

check_all() {
  local f
  for f in "${files[@]}"; do
    "$build/ambervale-svtool" check "$f" || return
  done
}

for _ in $(seq "$runs"); do
  run status status
  run svtool check_all
done

# median NAME: the median wall time and the median processor time of its runs.
median() {
  local w c
  w=$(cut -d ' ' -f 1 "$tmp/$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
  c=$(cut -d ' ' -f 2 "$tmp/$1" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }')
  echo "$w $c"
}
read -r st_wall st_cpu < <(median status)
read -r sv_wall sv_cpu < <(median svtool)

awk -v size="$(wc -c <"${files[0]}")" -v runs="$runs" -v st_wall="$st_wall" -v st_cpu="$st_cpu" \
  -v sv_wall="$sv_wall" -v sv_cpu="$sv_cpu" 'BEGIN {
  printf "3 files of %.1f MB each, medians of %d alternated runs each\n", size / 1e6, runs
  printf "                                wall       processor\n"
  printf "ambervale-watcher status:     %7.3f s  %7.3f s\n", st_wall / 1e6, st_cpu / 1e6
  printf "ambervale-svtool check (x3):  %7.3f s  %7.3f s\n", sv_wall / 1e6, sv_cpu / 1e6
  printf "time ratio (status / svtool): wall %.2fx, processor %.2fx\n", st_wall / sv_wall, st_cpu / sv_cpu
  met = (st_wall <= 1.1 * sv_wall)
  print (met ? "target met" : "target NOT met") ": status takes at most 1.1x the wall time of svtool check"
  exit(met ? 0 : 1)
}'
