#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running need.
# Safe to run again: it asks apt only for packages that are missing, and runs
# `apt-get update` only when something is missing.
#
#   scripts/setup.sh [build] [test] [bench] [fuzz] [windows] [demo] [format]
#
# With no argument it installs what the build needs.
set -euo pipefail

declare -A groups=(
  [build]="cmake ninja-build g++ pkg-config libcurl4-openssl-dev libsodium-dev nlohmann-json3-dev libtomlplusplus-dev libpcre2-dev libfmt-dev"
  [test]="libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl"
  [bench]="libbenchmark-dev lua5.4 time strace"
  [fuzz]="clang-19 libclang-rt-19-dev"
  [windows]="g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev autoconf automake libtool make nsis python3 osslsigncode openssl xvfb"
  [demo]="libcpp-httplib-dev libssl-dev openssl"
  [format]="clang-format-14 clang-tidy-19 python3"
)

wanted=()
[ $# -eq 0 ] && set -- build
for group in "$@"; do
  if [ -z "${groups[$group]+x}" ]; then
    echo "setup: unknown package group '$group' (known: ${!groups[*]})" >&2
    exit 2
  fi
  # shellcheck disable=SC2206
  wanted+=(${groups[$group]})
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [ "$status" != "install ok installed" ]; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# Deduplicate while keeping order.
mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
echo "setup: installing ${missing[*]}" >&2
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root or sudo to install packages" >&2; exit 1; }
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
