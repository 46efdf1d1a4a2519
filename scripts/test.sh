#!/usr/bin/env bash
# Builds everything and runs every test suite: the normal build, the same
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# fuzz targets over their seed corpora. Installs missing packages first.
# Any failure or sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build test bench fuzz

jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==> %s\n' "$*" >&2; }

step "build and test (RelWithDebInfo)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

step "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

if [ -x scripts/fuzz.sh ]; then
  step "fuzz targets over their seed corpora"
  scripts/fuzz.sh regress
fi

if [ -x scripts/test-windows.sh ]; then
  step "Windows build, tests under Wine"
  scripts/test-windows.sh
fi

step "all tests passed"
