#!/usr/bin/env python3
"""The durability checker itself: a good replacement passes, and each lost
step of it is reported. Run by bench/durability-check.sh."""

import os
import subprocess
import sys
import tempfile

GOOD = """\
100 openat(AT_FDCWD, "/d/.x-1.tmp", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 5
100 write(5, "abc", 3) = 3
100 fsync(5) = 0
100 close(5) = 0
100 rename("/d/.x-1.tmp", "/d/state.json") = 0
100 openat(AT_FDCWD, "/d", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6
100 fsync(6) = 0
"""

CASES = [
    ("whole", GOOD, None),
    ("no flush of the file", GOOD.replace("100 fsync(5) = 0\n", ""), "not synced"),
    ("no flush of the folder", GOOD.replace("100 fsync(6) = 0\n", ""), "was not flushed after the rename"),
    ("folder flushed before the rename",
     GOOD.replace("100 fsync(6) = 0\n", "").replace("100 rename", "100 openat(AT_FDCWD, \"/d\", O_RDONLY|O_DIRECTORY) = 7\n100 fsync(7) = 0\n100 rename"),
     "was not flushed after the rename"),
    ("not created exclusively", GOOD.replace("|O_EXCL", ""), "not exclusive"),
    ("nothing written", GOOD.replace("100 write(5, \"abc\", 3) = 3\n", ""), "not written"),
    ("no replacement at all", "", "no replacement of a file named state.json"),
    # strace -f splits a call that another thread's line interrupts.
    ("flush split by another thread",
     GOOD.replace("100 fsync(5) = 0\n", "100 fsync(5 <unfinished ...>\n101 +++ exited with 0 +++\n100 <... fsync resumed>) = 0\n"),
     None),
    ("the same with times (-tt)",
     GOOD.replace("100 fsync(5) = 0\n",
                  "100 05:21:46.424969 fsync(5 <unfinished ...>\n100 05:21:46.425012 <... fsync resumed>) = 0\n"),
     None),
]


def main():
    checker = os.path.join(os.path.dirname(os.path.abspath(__file__)), "durability_check.py")
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name, trace, expected in CASES:
            path = os.path.join(tmp, "trace")
            with open(path, "w") as f:
                f.write(trace)
            r = subprocess.run([sys.executable, checker, path, "state.json"], capture_output=True, text=True)
            ok = r.returncode == 0 if expected is None else (r.returncode == 1 and expected in r.stderr)
            if not ok:
                failures += 1
                print(f"durability_check_test: {name}: exit {r.returncode}, stderr {r.stderr!r}", file=sys.stderr)
    print(f"durability checker: {len(CASES) - failures} of {len(CASES)} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
