#!/usr/bin/env bash
# Fails when a C++ file differs from the project's layout (.clang-format), a
# function returning Result or Status lacks [[nodiscard]], an include points
# up the package map or into a program's folder (scripts/check-includes.py),
# or the player's guide quotes a message that the program and the installer
# do not have (scripts/check-guide-messages.py). Prints the files and lines
# to fix. Installs missing packages first.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh format >/dev/null

mapfile -t files < <(git ls-files '*.h' '*.cc')
status=0
if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
  echo "check-format: run clang-format-14 -i on the files above" >&2
  status=1
fi
if ! python3 scripts/check-nodiscard.py "${files[@]}"; then
  echo "check-format: add [[nodiscard]] (scripts/check-nodiscard.py --fix FILE...)" >&2
  status=1
fi
if ! python3 scripts/check-includes.py; then
  echo "check-format: include only from packages below (scripts/check-includes.py --list shows the map)" >&2
  status=1
fi
if ! python3 scripts/check-guide-messages.py >/dev/null; then
  python3 scripts/check-guide-messages.py >&2 || true
  echo "check-format: quote the messages in docs/anleitung.md as the program and the installer write them" >&2
  status=1
fi
exit $status
