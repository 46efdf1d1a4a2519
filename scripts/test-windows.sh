#!/usr/bin/env bash
# Windows build and tests: cross-compiles everything with MinGW-w64 (the
# `windows` preset, into build-windows/) and runs the test programs under
# Wine, then builds the installer (build-windows/AmbervaleWatcher-Setup-<version>.exe)
# and tests it under Wine (scripts/test-installer.sh). Installs missing
# packages and builds the third-party libraries first (cached in
# .cache/windows-deps/). Any failure fails the script.
#
# Wine runs in its own prefix, .cache/wine, started before the tests and
# stopped at the end in every case (scripts/wine.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

step() { printf '\n==> %s\n' "$*" >&2; }
jobs=$(nproc 2>/dev/null || echo 2)

step "packages for the Windows build"
scripts/setup.sh build test windows format

step "third-party libraries for Windows"
scripts/build-windows-deps.sh >/dev/null

step "Windows build (MinGW-w64)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"
# The Windows twins' names, which the Linux build does not compile.
scripts/check-names.sh build-windows

# The same settings as the `windows` preset's emulator command.
export WINEPREFIX=$root/.cache/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
# shellcheck source=scripts/wine.sh
. scripts/wine.sh
# The API client's tests reach the local service, a Linux program, over
# loopback: one instance over HTTP, one over HTTPS with a throwaway CA.
services=$root/build-windows/devservice
stop_all() {
  if [ -f "$services/env" ]; then
    tools/devservice/test-services.sh stop "$services" >/dev/null 2>&1 || true
    rm -f "$services/env"
  fi
  wine_display_stop
}
trap stop_all EXIT

if [ -x build/ambervale-devservice ]; then
  step "local service for the API client tests"
  tools/devservice/test-services.sh start "$services" >/dev/null
  # shellcheck disable=SC1091
  . "$services/env"
  # The CA file as the Windows programs see it (Wine maps Z: to /). libcurl's
  # Schannel code matches only DNS names of a certificate, not IP addresses:
  # reach the HTTPS instance as localhost, a name its certificate carries.
  export AMBERVALE_DEVSERVICE_CA="Z:$AMBERVALE_DEVSERVICE_CA"
  export AMBERVALE_DEVSERVICE_UPDATES="Z:$AMBERVALE_DEVSERVICE_UPDATES"
  export AMBERVALE_DEVSERVICE_TLS_URL=${AMBERVALE_DEVSERVICE_TLS_URL/\/\/127.0.0.1:/\/\/localhost:}
else
  step "no build/ambervale-devservice (scripts/test.sh builds it): API client tests skip"
fi

step "starting Wine"
wine_start || { echo "$0: Wine did not start" >&2; exit 1; }

step "Windows tests under Wine"
# Wine now and then fails to start a test program at all on a busy machine
# (no output, at once): the failed programs run once more, on their own, and
# are named. A test that fails twice fails the lane.
if ! ctest --preset windows -j "$jobs"; then
  step "running the failed Windows test programs once more"
  ctest --preset windows --rerun-failed --output-on-failure
fi

# The tray icon's tests need a notification area, which only a display has:
# Wine again, on Xvfb with its x11 driver, where the background program's
# stop requests are tried once more with its icon up. Without the local
# service they have nothing to watch and skip.
if [ -n "${AMBERVALE_DEVSERVICE_URL:-}" ]; then
  step "tray icon tests under Wine on Xvfb"
  wine_display_start || { echo "$0: Wine did not start on Xvfb" >&2; exit 1; }
  AMBERVALE_TEST_NOTIFICATION_AREA=1 GTEST_FILTER='TrayWindowsTest.*:CommandsWindowsTest.BackgroundProgramStopsInOrderOnRequest' ctest --preset windows -R '^commands_test$'
  wine_display_stop
fi

step "installer (NSIS)"
scripts/build-installer.sh build-windows >/dev/null
if [ -x build/ambervale-devservice ] && [ -x build/ambervale-svgen ]; then
  step "installer tests under Wine (own prefix, .cache/wine-installer), signed with a certificate made for the run"
  scripts/test-installer.sh build-windows
else
  step "no build/ambervale-devservice or build/ambervale-svgen (scripts/test.sh builds them): installer tests skip"
fi
