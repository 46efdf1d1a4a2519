#!/usr/bin/env python3
"""Checks the system calls of the watcher's file replacements in an strace log.

A file that the watcher replaces (state.json, an AmberVale.lua) must reach
the disk in this order, or a power cut can leave it empty or lost:

  1. the temporary file is created exclusively (O_CREAT|O_EXCL) beside it,
  2. written,
  3. flushed to the disk (fsync or fdatasync of that descriptor),
  4. renamed over the file,
  5. and the folder flushed (its descriptor, opened with O_DIRECTORY,
     fsync'd) after the rename.

A kill (SIGKILL) keeps the page cache, so a test that kills the program
cannot see a missing flush; this reads the calls themselves.

  bench/durability_check.py TRACE NAME...

TRACE is `strace -f -tt -o TRACE -e trace=openat,open,write,pwrite64,fsync,
fdatasync,rename,renameat,renameat2,close` output; each NAME is the base
name of a file that must have been replaced at least once, every time in
that order. Prints one line per replacement; exits 1 on any fault.
"""

import os
import re
import sys

# A line: the thread's id, with -tt the time of day, the call.
TIME = r"(?:\d+:\d+:\d+(?:\.\d+)?\s+)?"
LINE = re.compile(r"^(?P<pid>\d+)\s+" + TIME + r"(?P<call>\w+)\((?P<args>.*)\)\s+=\s+(?P<ret>-?\d+)")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def strings(args):
    return [bytes(s, "utf-8").decode("unicode_escape") for s in STRING.findall(args)]


def parse(path):
    calls = []
    pending = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            # strace -f splits a call that another thread interrupted.
            m = re.match(r"^(\d+)\s+" + TIME + r"(.*)<unfinished \.\.\.>$", raw)
            if m:
                pending[m.group(1)] = m.group(2)
                continue
            m = re.match(r"^(\d+)\s+" + TIME + r"<\.\.\. \w+ resumed>(.*)$", raw)
            if m and m.group(1) in pending:
                raw = m.group(1) + " " + pending.pop(m.group(1)) + m.group(2)
            m = LINE.match(raw)
            if m:
                calls.append((m.group("pid"), m.group("call"), m.group("args"), int(m.group("ret"))))
    return calls


def check(calls, name):
    """Returns (replacements found, faults) for files named `name`."""
    faults = []
    found = 0
    # Per process: descriptor -> path, for temporary files and folders.
    fds = {}
    temps = {}  # temporary path -> state dict
    synced_dirs_after = []  # (index, dir path) of folder flushes
    for i, (pid, call, args, ret) in enumerate(calls):
        names = strings(args)
        if call in ("open", "openat") and ret >= 0 and names:
            path = names[-1]
            fds[(pid, ret)] = path
            if "O_DIRECTORY" in args:
                continue
            if "O_CREAT" in args and path.endswith(".tmp"):
                temps[path] = {"exclusive": "O_EXCL" in args, "written": False, "synced": False, "fd": (pid, ret)}
        elif call in ("write", "pwrite64") and ret >= 0:
            fd = (pid, int(args.split(",", 1)[0]))
            path = fds.get(fd)
            if path in temps and temps[path]["fd"] == fd:
                temps[path]["written"] = True
        elif call in ("fsync", "fdatasync") and ret == 0:
            fd = (pid, int(args.strip()))
            path = fds.get(fd)
            if path in temps and temps[path]["fd"] == fd:
                temps[path]["synced"] = True
            elif path is not None:
                synced_dirs_after.append((i, path))
        elif call == "close":
            try:
                fds.pop((pid, int(args.strip())), None)
            except ValueError:
                pass
        elif call.startswith("rename") and ret == 0 and len(names) >= 2:
            src, dst = names[0], names[-1]
            if os.path.basename(dst) != name:
                continue
            found += 1
            state = temps.pop(src, None)
            what = f"{dst} (from {os.path.basename(src)})"
            if state is None:
                faults.append(f"{what}: the temporary file was not created by this program")
                continue
            missing = [k for k in ("exclusive", "written", "synced") if not state[k]]
            if missing:
                faults.append(f"{what}: before the rename, not {', '.join(missing)}")
            # The folder's flush must follow the rename.
            folder = os.path.dirname(dst)
            later = [j for j, (p, c, a, r) in enumerate(calls) if j > i]
            dir_synced = False
            dir_fds = set()
            for j in later:
                p, c, a, r = calls[j]
                s = strings(a)
                if c in ("open", "openat") and r >= 0 and s and "O_DIRECTORY" in a and os.path.normpath(s[-1]) == folder:
                    dir_fds.add((p, r))
                elif c in ("fsync", "fdatasync") and r == 0 and (p, int(a.strip())) in dir_fds:
                    dir_synced = True
                    break
                elif c.startswith("rename") and r == 0 and len(s) >= 2 and s[-1] == dst:
                    break  # the next replacement of the same file
            if not dir_synced:
                faults.append(f"{what}: the folder {folder} was not flushed after the rename")
            print(f"{'ok   ' if not missing and dir_synced else 'FAULT'} {what}")
    return found, faults


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    calls = parse(sys.argv[1])
    all_faults = []
    for name in sys.argv[2:]:
        found, faults = check(calls, name)
        if found == 0:
            all_faults.append(f"no replacement of a file named {name} was traced")
        all_faults.extend(faults)
    for f in all_faults:
        print("durability: " + f, file=sys.stderr)
    return 1 if all_faults else 0


if __name__ == "__main__":
    sys.exit(main())
