#!/usr/bin/env python3
"""Checks that every include of the project's own headers points down.

Each directory of C++ sources is one package (a library, a program, the
benchmarks, the fuzz targets or a test-support library). The table below names,
for each, the packages it builds on directly; a file may include headers of its
own package and of every package below it (the closure of that list). Besides:

  - nothing outside cmd/ includes from cmd/, and no program's folder includes
    from another's;
  - only test files (foo_test.cc, foo_test.h) and the test-support packages
    include from internal/testing, and no other file includes a test header
    (foo_test.h);
  - a package missing from the table is an error, so that the table stays the
    whole map.

With --list it prints the map as the includes draw it: one line per package
with the packages its code includes from, and those only its tests include
from. Fails (exit code 1) with one
line per offending include.

  scripts/check-includes.py [--list]
"""

import os
import re
import subprocess
import sys

# Package -> the packages it builds on directly, lowest packages first. Keep it
# in the order of CMakeLists.txt.
PACKAGES = {
    "internal/base": [],
    "internal/buildinfo": [],
    "internal/watcher": ["internal/base"],
    "internal/lua": ["internal/base"],
    "internal/watcherclient": ["internal/lua", "internal/watcher"],
    "internal/localfiles": ["internal/watcher"],
    "internal/api": ["internal/localfiles", "internal/buildinfo"],
    "internal/lifecycle": ["internal/localfiles"],
    "internal/update": ["internal/api"],
    "internal/runner": ["internal/update", "internal/watcherclient"],
    "internal/tray": ["internal/runner", "internal/lifecycle"],
    "cmd/ambervale-watcher": ["internal/tray"],
    "cmd/ambervale-svtool": ["internal/runner", "internal/lifecycle"],
    "tools/devservice": ["internal/watcher"],
    "bench": ["internal/runner", "internal/lifecycle"],
    "fuzz": ["internal/update", "internal/lifecycle", "internal/watcherclient", "tools/devservice"],
    "installer": [],
    # Test support: what the test programs, benchmarks and fuzz targets share.
    "internal/testing": ["internal/watcher"],
    "internal/testing/devservice": ["internal/api", "internal/testing"],
}

TESTING = ("internal/testing", "internal/testing/devservice")
SUPPORT = set(TESTING)

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def closure(package, seen=None):
    seen = set() if seen is None else seen
    for dep in PACKAGES[package]:
        if dep not in seen:
            seen.add(dep)
            closure(dep, seen)
    return seen


def is_test(path):
    return re.search(r"_test\.(cc|h)$", path) is not None


def main(argv):
    listing = "--list" in argv[1:]
    files = subprocess.run(["git", "ls-files", "*.cc", "*.h"], capture_output=True, text=True, check=True).stdout.split()
    problems = []
    edges = {}
    for path in files:
        package = os.path.dirname(path)
        if package not in PACKAGES:
            problems.append(f"{path}: package {package} is not in scripts/check-includes.py's table")
            continue
        allowed = closure(package) | {package}
        text = open(path, encoding="utf-8", errors="replace").read()
        for included in INCLUDE.findall(text):
            target = os.path.dirname(included)
            if target not in PACKAGES:
                continue  # a third-party or system header written with quotes
            where = f'{path}: #include "{included}"'
            kind = "tests" if is_test(path) else "code"
            edges.setdefault((package, kind), set()).add(target)
            if target.startswith("cmd/") and target != package:
                problems.append(f"{where}: only the program itself includes from its folder")
            elif target in TESTING:
                if not (is_test(path) or package in SUPPORT or package in ("bench", "fuzz")):
                    problems.append(f"{where}: product code includes test support")
                elif target not in allowed and not is_test(path) and package not in ("bench", "fuzz"):
                    problems.append(f"{where}: {target} is not below {package}")
            elif is_test(included) and not is_test(path):
                problems.append(f"{where}: only tests include a test header")
            elif target not in allowed:
                problems.append(f"{where}: {target} is not below {package}")
    if listing:
        for package in PACKAGES:
            uses = edges.get((package, "code"), set()) - {package}
            tests = edges.get((package, "tests"), set()) - uses - {package}
            line = f"{package:28} -> {', '.join(sorted(uses)) if uses else '(nothing of ours)'}"
            if tests:
                line += f"; its tests also {', '.join(sorted(tests))}"
            print(line)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
