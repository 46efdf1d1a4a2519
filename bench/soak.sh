#!/usr/bin/env bash
# Runs the watcher's runner for CYCLES poll cycles (default 10000) against the
# local service, which answers a good share of the uploads and market fetches
# badly (5xx with HTML bodies, 429, held requests, dropped, trickled and
# endless bodies), with a log limit of 32 KiB so that the log rotates often.
# Then the faults stop and the runner goes on until the service holds every
# event written. Prints resident memory, open descriptors and threads at cycle
# 100 and at the end, the highest wait against the backoff bound, the most log
# backups seen and the events accepted; exits 1 when one of them is off (see
# bench/soak_main.cc). Further arguments go to ambervale-soak (--help lists
# them).
#
#   bench/soak.sh                     (uses ./build, configured with the default preset)
#   CYCLES=1000 bench/soak.sh --seed 7
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
cycles=${CYCLES:-10000}

scripts/setup.sh build bench demo
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target ambervale-soak ambervale-devservice >/dev/null

exec "$build/ambervale-soak" --devservice "$build/ambervale-devservice" --cycles "$cycles" "$@"
