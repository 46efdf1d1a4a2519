#!/usr/bin/env bash
# The watcher idle between poll cycles: `ambervale-watcher run` against the
# local service (build/ambervale-devservice) with three accounts, each holding
# a generated 15 MB AmberVale.lua (its own seed). A one-shot run uploads the
# events and rewrites the files (name gaps); the watcher's first market cycle
# rewrites them again (market data); after that nothing is due. The watcher runs with --verbose at a short poll interval (INTERVAL,
# default 1s; the configuration's minimum is 1s) and cycles are counted from
# its log: each idle cycle writes one "no upload needed" record per account.
#
# Measured from idle cycle 10 to idle cycle CYCLES (default 60, at least 50):
# resident memory (VmRSS of /proc/PID/status) at both ends, which must not
# grow by more than GROWTH_KB (default 1024), and processor time of all
# threads, read two ways: utime + stime of /proc/PID/stat (in clock ticks,
# usually 10 ms, too coarse for a few idle cycles) and the sum of the first
# field of /proc/PID/task/*/schedstat (nanoseconds on a processor). The
# nanosecond figure is extrapolated to an hour twice: at the measured interval
# (the span's own rate) and at the default poll interval (processor time per
# cycle times the cycles of an hour). The hourly market refresh is not part of
# either figure. Exits 1 when memory grew.
#
# VERSIONS=2 watches two versions of the game instead of one: wow_root is the
# main folder, with the three accounts (the same folder names) under both
# _retail_ and _classic_era_, six files in all. Compared with the one version
# folder of the default, it shows what a watched file costs while idle.
#
#   bench/idle-watcher.sh            (uses ./build, configured with the default preset)
#   CYCLES=120 INTERVAL=2s BUILD_DIR=build bench/idle-watcher.sh
#   VERSIONS=2 bench/idle-watcher.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cycles=${CYCLES:-60}
interval=${INTERVAL:-1s}
growth_kb=${GROWTH_KB:-1024}
versions=${VERSIONS:-1}
accounts=3
first=10
((cycles >= 50)) || {
  echo "idle-watcher: CYCLES must be at least 50" >&2
  exit 2
}
case $versions in
  1 | 2) ;;
  *)
    echo "idle-watcher: VERSIONS must be 1 or 2" >&2
    exit 2
    ;;
esac
files=$((versions * accounts))

scripts/setup.sh build test bench
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target ambervale-watcher ambervale-devservice ambervale-svgen >/dev/null
watcher=$PWD/$build/ambervale-watcher

tmp=$(mktemp -d)
service_pid=
watcher_pid=
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ -n "$watcher_pid" ] && kill -TERM "$watcher_pid" 2>/dev/null; then wait "$watcher_pid" 2>/dev/null || true; fi
  if [ -n "$service_pid" ] && kill -TERM "$service_pid" 2>/dev/null; then wait "$service_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# The single-instance lock lives in the runtime directory: a private one
# keeps this watcher apart from one that may already run for this user.
export XDG_RUNTIME_DIR=$tmp/run
mkdir -m 700 "$XDG_RUNTIME_DIR"

fail() {
  echo "idle-watcher: $*" >&2
  exit 1
}

# seconds DURATION: a duration text such as 30s, 1m30s or 2h in seconds.
seconds() {
  awk -v d="$1" 'BEGIN {
    s = 0; rest = d
    while (match(rest, /^[0-9.]+(h|ms|m|s)/)) {
      part = substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
      n = part + 0; unit = part; sub(/^[0-9.]+/, "", unit)
      s += n * (unit == "h" ? 3600 : unit == "m" ? 60 : unit == "ms" ? 0.001 : 1)
    }
    if (rest != "" || d == "") exit 1
    print s
  }'
}

# The default poll interval as the program reports it without a config file.
default_interval=$("$watcher" status --config "$tmp/none/config.toml" | sed -n 's/^  Poll-Intervall: *//p')
default_s=$(seconds "$default_interval") || fail "cannot read the default poll interval from status"
interval_s=$(seconds "$interval") || fail "INTERVAL $interval is no duration"

code=IDLE-$RANDOM$RANDOM
"$PWD/$build/ambervale-devservice" --listen 127.0.0.1:0 --code "$code" --quiet >"$tmp/service.out" 2>&1 &
service_pid=$!
for _ in $(seq 100); do
  grep -q '^listening on ' "$tmp/service.out" && break
  sleep 0.1
done
server=$(sed -n 's/^listening on //p' "$tmp/service.out")
[ -n "$server" ] || fail "the local service did not start: $(cat "$tmp/service.out")"

# The version folders: the WoW folder itself, or _retail_ and _classic_era_
# of it as the main folder.
if ((versions == 1)); then version_dirs=("$tmp/wow"); else version_dirs=("$tmp/wow/_retail_" "$tmp/wow/_classic_era_"); fi
seed=0
for dir in "${version_dirs[@]}"; do
  for i in $(seq "$accounts"); do
    seed=$((seed + 1))
    mkdir -p "$dir/WTF/Account/ACCOUNT$i/SavedVariables"
    "$PWD/$build/ambervale-svgen" --seed "$seed" "$dir/WTF/Account/ACCOUNT$i/SavedVariables/AmberVale.lua"
  done
done
size=$(wc -c <"${version_dirs[0]}/WTF/Account/ACCOUNT1/SavedVariables/AmberVale.lua")

"$watcher" couple --code "$code" --server "$server" --wow-root "$tmp/wow" --config "$tmp/config.toml" >/dev/null
# The first upload comes first, so that the service has market statistics
# for the watcher's first market cycle, which writes them into the files.
"$watcher" run --once --config "$tmp/config.toml" --log "$tmp/once.log" >/dev/null 2>&1
uploads=$(grep -c '"msg":"events upload accepted"' "$tmp/once.log" || true)
((uploads == files)) || fail "expected $files events uploads, the log has $uploads"
log=$tmp/watcher.log
"$watcher" run --verbose --interval "$interval" --config "$tmp/config.toml" --log "$log" >/dev/null 2>&1 &
watcher_pid=$!

clk_tck=$(getconf CLK_TCK)
# idle_cycles: the idle cycles logged so far.
idle_cycles() {
  if [ -f "$log" ]; then awk -v a="$files" '/"msg":"no upload needed"/ { n++ } END { print int(n / a) }' "$log"; else echo 0; fi
}
# sample: "idle cycles, nanoseconds, resident kB, processor ticks, processor
# nanoseconds" of now.
sample() {
  local n rss ticks ns
  n=$(idle_cycles)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$watcher_pid/status")
  # utime and stime: fields 14 and 15, counted after the parenthesised name.
  ticks=$(sed 's/.*) //' "/proc/$watcher_pid/stat" | awk '{ print $12 + $13 }')
  ns=$(cat "/proc/$watcher_pid"/task/*/schedstat | awk '{ n += $1 } END { printf "%d", n }')
  echo "$n $(date +%s%N) $rss $ticks $ns"
}
# wait_cycles N: until N idle cycles are logged; fails after a generous time.
wait_cycles() {
  local deadline=$((SECONDS + 120 + $1 * 3 * ${interval_s%.*}))
  while (($(idle_cycles) < $1)); do
    kill -0 "$watcher_pid" 2>/dev/null || fail "the watcher ended: $(tail -n 3 "$log")"
    ((SECONDS < deadline)) || fail "timed out waiting for idle cycle $1"
    sleep 0.05
  done
}

wait_cycles "$first"
read -r c0 t0 rss0 ticks0 ns0 < <(sample)
wait_cycles "$cycles"
read -r c1 t1 rss1 ticks1 ns1 < <(sample)
hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$watcher_pid/status")
written=$(grep -c '"msg":"market data written to SavedVariables"' "$log" || true)

awk -v size="$size" -v accounts="$accounts" -v interval="$interval" -v interval_s="$interval_s" \
  -v default_interval="$default_interval" -v default_s="$default_s" -v tck="$clk_tck" \
  -v c0="$c0" -v t0="$t0" -v rss0="$rss0" -v k0="$ticks0" -v ns0="$ns0" \
  -v c1="$c1" -v t1="$t1" -v rss1="$rss1" -v k1="$ticks1" -v ns1="$ns1" \
  -v hwm="$hwm" -v written="$written" -v growth_kb="$growth_kb" -v versions="$versions" -v files="$files" 'BEGIN {
  cpu = (ns1 - ns0) / 1e9; wall = (t1 - t0) / 1e9; n = c1 - c0
  printf "idle watcher: %d version%s x %d accounts, %.1f MB AmberVale.lua each, run --verbose --interval %s\n", versions, versions == 1 ? "" : "s", accounts, size / 1e6, interval
  printf "(after the first upload; %d market writes happened before idle cycle %d)\n\n", written, c0
  printf "idle cycle  resident memory  utime+stime  on processor (schedstat)\n"
  printf "%10d  %12.1f MB  %9.2f s  %12.4f s\n", c0, rss0 / 1024, k0 / tck, ns0 / 1e9
  printf "%10d  %12.1f MB  %9.2f s  %12.4f s\n", c1, rss1 / 1024, k1 / tck, ns1 / 1e9
  printf "\nresident memory from cycle %d to %d: %+.1f MB (peak over the whole run %.1f MB)\n", c0, c1, (rss1 - rss0) / 1024, hwm / 1024
  printf "processor time over %d idle cycles in %.1f s: %.4f s by schedstat, %.2f s by utime+stime (%.0f ms ticks)\n", n, wall, cpu, (k1 - k0) / tck, 1000 / tck
  printf "processor time a cycle: %.3f ms (%.3f ms a watched file)\n", cpu / n * 1000, cpu / n * 1000 / files
  printf "processor time per hour at the measured interval (%s, %.0f cycles an hour): %.2f s\n", interval, 3600 / (wall / n), cpu / wall * 3600
  printf "processor time per hour at the default interval (%s, %.0f cycles an hour): %.3f s\n", default_interval, 3600 / default_s, cpu / n * 3600 / default_s
  grew = rss1 - rss0 > growth_kb
  print (grew ? "target NOT met" : "target met") ": resident memory does not grow while idle (tolerance " growth_kb " kB)"
  exit(grew ? 1 : 0)
}'
