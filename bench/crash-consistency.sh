#!/usr/bin/env bash
# Kills the watcher with SIGKILL at random moments, KILLS times (default
# 1000), while a simulated game keeps saving three accounts' files, and checks
# after every kill that state.json, the SavedVariables files, config.toml,
# device.key and the log are whole and consistent; at the end, that the local
# service holds every event the game wrote; between the two, a torn and an
# emptied save are each told once, left alone and restored (ambervale-svtool
# restore, refused while a Wow.exe runs). See bench/crash_consistency.py
# for the checks. Prints what it counted; exits 1 on the first broken check
# and keeps the folder for inspection.
#
#   bench/crash-consistency.sh                 (uses ./build)
#   KILLS=20 SEED=7 bench/crash-consistency.sh (the short form CI runs)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
kills=${KILLS:-1000}

scripts/setup.sh build format
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target ambervale-watcher ambervale-svtool ambervale-devservice >/dev/null

args=(--build "$build" --kills "$kills")
[ -n "${SEED:-}" ] && args+=(--seed "$SEED")
exec python3 bench/crash_consistency.py "${args[@]}"
