#!/usr/bin/env bash
# Checks the names in our code against the rule in .clang-tidy (clang-tidy's
# identifier naming, with clang 19): every translation unit of our own that
# the build compiles, with the headers of ours that it includes.
#
#   scripts/check-names.sh [BUILD_DIR]   # default: build
#
# BUILD_DIR must hold compile_commands.json, so run after the build. A
# MinGW build directory (build-windows) checks the Windows twins alone
# (foo_windows.cc, foo_windows_test.cc and what they include), which the
# Linux build does not compile; its target is handed to clang. Exits 1 with
# one line per name that breaks the rule.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] || { echo "check-names: $build/compile_commands.json is missing (build first)" >&2; exit 2; }
tidy=clang-tidy-19
command -v "$tidy" >/dev/null || { echo "check-names: $tidy is missing (scripts/setup.sh format)" >&2; exit 2; }

root=$PWD
extra=(--extra-arg=-w)  # compiler warnings are the build's business
only=""
if grep -q 'mingw32' "$build/compile_commands.json"; then
  extra+=(--extra-arg=--target=x86_64-w64-mingw32)
  only="_windows"
fi

# Our own sources, each once (test programs compile some files twice).
mapfile -t files < <(python3 - "$build/compile_commands.json" "$root" "$only" <<'PY'
import json, os, sys
db, root, only = sys.argv[1], sys.argv[2].rstrip("/") + "/", sys.argv[3]
seen = []
for entry in json.load(open(db)):
    f = entry["file"]
    if f.startswith(root) and not f[len(root):].startswith((".cache/", "build")) and only in os.path.basename(f) and f not in seen:
        seen.append(f)
print("\n".join(seen))
PY
)

out=$(mktemp)
errs=$(mktemp)
trap 'rm -f "$out" "$errs"' EXIT
jobs=$(nproc 2>/dev/null || echo 2)
rc=0
printf '%s\n' "${files[@]}" | xargs -P "$jobs" -n 4 "$tidy" -p "$build" --quiet "${extra[@]}" \
  --header-filter="^$root/(internal|cmd|tools|bench|fuzz|installer)/" >"$out" 2>"$errs" || rc=$?
problems=$(grep -E ': (warning|error): .*\[readability-identifier-naming' "$out" | sed "s|^$root/||" | sort -u || true)
if [ -n "$problems" ]; then
  echo "$problems"
  echo "check-names: $(printf '%s\n' "$problems" | wc -l) names break the rule in .clang-tidy (see ARCHITECTURE.md)" >&2
  exit 1
fi
if [ "$rc" -ne 0 ]; then
  grep -v ' warnings\? generated\.$' "$errs" | head -20 >&2
  echo "check-names: clang-tidy failed (exit $rc)" >&2
  exit 1
fi
echo "check-names: ${#files[@]} files of $build, every name follows the rule"
