#!/usr/bin/env bash
# Checks the source layout, builds everything and runs every test suite: the
# normal build and the demo (scripts/demo.sh), the same tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and the fuzz targets over their seed corpora. Installs
# missing packages first.
# Any failure or sanitizer report fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build test bench fuzz format

jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==> %s\n' "$*" >&2; }

step "source layout and [[nodiscard]]"
scripts/check-format.sh

step "build and test (RelWithDebInfo)"
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"

step "names (scripts/check-names.sh, clang-tidy's identifier naming)"
scripts/check-names.sh build

step "demo against the local service (scripts/demo.sh)"
scripts/demo.sh >/dev/null

step "the watcher killed at random moments, short form (bench/crash-consistency.sh)"
KILLS=20 SEED=1 bench/crash-consistency.sh

step "every file replacement flushed in order, from the system calls (bench/durability-check.sh)"
bench/durability-check.sh

step "build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

step "threaded tests under ThreadSanitizer"
# Only the test programs with threads are built (runner_test and api_test
# with the local service they talk to, base_test), and only their threaded tests run: the
# runner's (Runner*), the API client's and the cancellation and logging
# tests. libcurl, libsodium and the C++ runtime
# are not instrumented, so races inside them go unseen. setarch -R turns off
# address randomisation for the tests, as this ThreadSanitizer cannot map its
# shadow memory on kernels with a high vm.mmap_rnd_bits.
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
tsan=()
if setarch "$(uname -m)" -R true 2>/dev/null; then tsan=(setarch "$(uname -m)" -R); fi
AMBERVALE_BUILD_DIR=$PWD/build-tsan "${tsan[@]}" build-tsan/runner_test --gtest_brief=1 --gtest_filter='Runner*'
AMBERVALE_BUILD_DIR=$PWD/build-tsan "${tsan[@]}" build-tsan/api_test --gtest_brief=1 --gtest_filter='Client*'
"${tsan[@]}" build-tsan/base_test --gtest_brief=1 --gtest_filter='Context*:Logger*'
unset TSAN_OPTIONS

step "fuzz targets over their seed corpora"
scripts/fuzz.sh regress

step "Windows build, tests under Wine"
scripts/test-windows.sh

step "all tests passed"
