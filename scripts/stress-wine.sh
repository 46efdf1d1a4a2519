#!/usr/bin/env bash
# Runs Windows test programs again and again under Wine while two busy loops
# load the machine, to show that none of them hangs (a hang once showed up
# only under load). Not part of CI; run it after a change to how tests start
# processes, after scripts/test-windows.sh has built build-windows/.
#
#   scripts/stress-wine.sh [RUNS] [PROGRAM...]
#
# RUNS defaults to 20; the programs to base_test, testing_test and cmd_test.
# Each run has a time limit of ten minutes; one that runs out counts as a
# hang and its output is kept in build-windows/stress/. Prints one line per
# run and a summary; exits non-zero when any run failed or hung.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=${1:-20}
shift || true
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(base_test testing_test cmd_test)

for p in "${programs[@]}"; do
  [ -f "build-windows/$p.exe" ] || { echo "$0: build-windows/$p.exe is missing (run scripts/test-windows.sh)" >&2; exit 2; }
done

export WINEPREFIX=$root/.cache/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
export AMBERVALE_BUILD_DIR="Z:$root/build-windows"
# shellcheck source=scripts/wine.sh
. scripts/wine.sh

out=build-windows/stress
mkdir -p "$out"
busy=()
services=$root/build-windows/devservice-stress
cleanup() {
  for pid in "${busy[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$services/env" ]; then tools/devservice/test-services.sh stop "$services" >/dev/null 2>&1 || true; fi
  wine_stop
}
trap cleanup EXIT

if [ -x build/ambervale-devservice ]; then
  tools/devservice/test-services.sh start "$services" >/dev/null
  # shellcheck disable=SC1091
  . "$services/env"
  export AMBERVALE_DEVSERVICE_CA="Z:$AMBERVALE_DEVSERVICE_CA"
  export AMBERVALE_DEVSERVICE_TLS_URL=${AMBERVALE_DEVSERVICE_TLS_URL/\/\/127.0.0.1:/\/\/localhost:}
fi
wine_start || { echo "$0: Wine did not start" >&2; exit 1; }

for _ in 1 2; do
  (while :; do :; done) &
  busy+=($!)
done

passed=0 failed=0 hung=0
for ((i = 1; i <= runs; i++)); do
  for p in "${programs[@]}"; do
    log="$out/$p.$i.log"
    start=$(date +%s)
    set +e
    (cd build-windows && timeout -k 10 600 wine "$p.exe" --gtest_brief=1) >"$log" 2>&1 </dev/null
    rc=$?
    set -e
    secs=$(($(date +%s) - start))
    if [ $rc -eq 0 ]; then
      passed=$((passed + 1)); result=passed; rm -f "$log"
    elif [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
      hung=$((hung + 1)); result="HUNG (output in $log)"
    else
      failed=$((failed + 1)); result="FAILED with $rc (output in $log)"
    fi
    printf 'run %2d  %-14s %4d s  %s\n' "$i" "$p" "$secs" "$result"
  done
done
printf '%d passed, %d failed, %d hung\n' "$passed" "$failed" "$hung"
[ $failed -eq 0 ] && [ $hung -eq 0 ]
