#!/usr/bin/env bash
# Starts the local service for tests that cannot start it themselves (the
# Windows test programs under Wine): one instance over HTTP and one over HTTPS
# with a throwaway CA, both with --control, on free loopback ports. Writes the
# environment that the API client's tests read to DIR/env and prints it.
# Both serve the files of DIR/updates under /updates/ (a release feed and
# setups for the update tests).
#
#   tools/devservice/test-services.sh start DIR
#   . DIR/env                      # AMBERVALE_DEVSERVICE_URL, _TLS_URL, _CA, _UPDATES
#   ... run the tests ...
#   tools/devservice/test-services.sh stop DIR
#
# AMBERVALE_DEVSERVICE_BIN names the program (default build/ambervale-devservice).
# The services' request logs go to DIR/http.log and DIR/https.log.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
action=$1
dir=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=${AMBERVALE_DEVSERVICE_BIN:-$root/build/ambervale-devservice}

# Starts one instance and prints its base URL, read from its "listening on"
# line through a FIFO (no polling).
start_one() {
  local name=$1
  shift
  rm -f "$dir/$name.fifo"
  mkfifo "$dir/$name.fifo"
  "$bin" --listen 127.0.0.1:0 --control "$@" > "$dir/$name.fifo" 2> "$dir/$name.log" &
  echo $! > "$dir/$name.pid"
  local line=""
  read -r -t 30 line < "$dir/$name.fifo" || true
  rm -f "$dir/$name.fifo"
  case $line in
    "listening on "*) echo "${line#listening on }" ;;
    *) echo "$0: $name service did not start:" >&2; cat "$dir/$name.log" >&2; return 1 ;;
  esac
}

stop_one() {
  local pidfile=$dir/$1.pid
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  kill -TERM "$pid" 2>/dev/null || return 0
  # Waits for the exit without polling; the service stops within seconds.
  timeout 30 tail --pid="$pid" -f /dev/null || { kill -KILL "$pid" 2>/dev/null; return 1; }
}

case $action in
  start)
    [ -x "$bin" ] || { echo "$0: $bin is missing; build the target ambervale-devservice" >&2; exit 1; }
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    "$root/tools/devservice/test-certificates.sh" "$dir"
    mkdir -p "$dir/updates"
    http=$(start_one http --updates "$dir/updates")
    https=$(start_one https --tls-cert "$dir/server.pem" --tls-key "$dir/server.key" --updates "$dir/updates") ||
      { stop_one http; exit 1; }
    {
      echo "export AMBERVALE_DEVSERVICE_URL=$http"
      echo "export AMBERVALE_DEVSERVICE_TLS_URL=$https"
      echo "export AMBERVALE_DEVSERVICE_CA=$dir/ca.pem"
      echo "export AMBERVALE_DEVSERVICE_UPDATES=$dir/updates"
    } > "$dir/env"
    cat "$dir/env"
    ;;
  stop)
    status=0
    stop_one http || status=1
    stop_one https || status=1
    exit $status
    ;;
  *) usage ;;
esac
