#!/usr/bin/env bash
# Builds ambervale-watcher and shows it at work on this machine.
# Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build test
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target ambervale-watcher >/dev/null

echo "\$ build/ambervale-watcher version"
build/ambervale-watcher version
echo
echo "\$ build/ambervale-watcher help"
build/ambervale-watcher help
