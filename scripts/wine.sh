# shellcheck shell=bash
# Wine for the Windows lane's tests; sourced by scripts/test-windows.sh and
# scripts/test-installer.sh, with WINEPREFIX and WINEARCH set.
#
#   wine_start   a fresh wineserver for the prefix, its background services
#                and its desktop
#   wine_stop    ends every Wine process of the prefix
#
# Everything that lives on after the program that started it (the server,
# the services, the desktop process) is started here with its standard
# streams away from the caller's: started by a test program, it would hold
# that program's output pipe open and keep CTest (or a test reading the
# output to its end) waiting.
#
# Windows are made by Wine's null display driver, as a machine without a
# display has no other: top-level windows then exist, as on Windows (the
# background program's hidden session window), instead of failing.

wine_stop() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
}

wine_boot() {
  wineserver -p </dev/null >/dev/null 2>&1 || true
  timeout 600 wineboot -i </dev/null >/dev/null 2>&1 || true
}

wine_null_driver() {
  wine reg query 'HKCU\Software\Wine\Drivers' /v Graphics </dev/null 2>/dev/null | grep 'REG_SZ *null' >/dev/null
}

# Fails, after three tries, with a message when Wine does not come up.
wine_start() {
  mkdir -p "$WINEPREFIX"  # wineserver needs it; wineboot fills it on first use
  local attempt
  for attempt in 1 2 3; do
    wine_stop  # a server left over from an earlier run of this prefix
    wine_boot
    if ! wine_null_driver; then
      timeout 120 wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 || true
      # A new prefix's first boot has started the desktop without it.
      wine_stop
      wine_boot
    fi
    # The first call that needs the desktop starts its process and waits for it.
    if wine_null_driver && timeout 120 wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1; then
      return 0
    fi
    echo "wine.sh: Wine did not start in $WINEPREFIX (try $attempt of 3)" >&2
  done
  return 1
}

# Wine with a display: a virtual X display of its own (Xvfb) and Wine's x11
# driver, for the tests that need what only a display has (the notification
# area). Restarts Wine on it and exports DISPLAY; wine_display_stop ends Wine
# and the display (the next wine_start goes back to the null driver).
wine_display_start() {
  wine_stop
  local numfile
  numfile=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$numfile" </dev/null >/dev/null 2>&1 &
  wine_xvfb_pid=$!
  local i
  for i in $(seq 100); do
    [ -s "$numfile" ] && break
    sleep 0.1
  done
  if [ ! -s "$numfile" ]; then
    rm -f "$numfile"
    echo "wine.sh: Xvfb did not start" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$numfile")"
  export DISPLAY
  rm -f "$numfile"
  wine_boot
  timeout 120 wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f </dev/null >/dev/null 2>&1 || true
  wine_stop
  wine_boot
  timeout 120 wine rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
}

wine_display_stop() {
  wine_stop
  if [ -n "${wine_xvfb_pid:-}" ]; then
    kill "$wine_xvfb_pid" 2>/dev/null || true
    wait "$wine_xvfb_pid" 2>/dev/null || true
    wine_xvfb_pid=
  fi
  unset DISPLAY
}
