#!/usr/bin/env python3
"""The reader against lua5.4 and the scalar tokenizer, whole processes.

Runs every command of the table once per round, in an order shuffled anew
each round, for RUNS rounds on each file, and prints per command the median wall time, the median processor
time (user + system of the process) and the median peak resident memory,
then the ratios the reader is held to (wall time, as the player waits it;
processor time agrees on an idle machine). Used by bench/compare-lua.sh,
which builds the programs and generates the files.

  compare_lua.py --build DIR [--base DIR] --runs N FILE...
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import time


def run_once(argv):
    """One run: (wall seconds, processor seconds, peak resident kilobytes)."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv)} failed: {err.strip()}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def commands(build, base, path):
    """name -> argv; the base build's programs are read as they are on main."""
    table = {
        "lua5.4 dofile": ["lua5.4", "-e", f"dofile('{path}')"],
        "svtool check": [f"{build}/ambervale-svtool", "check", path],
        "full parse": [f"{build}/ambervale-read-once", "full", path],
        "poll read": [f"{build}/ambervale-read-once", "extract", path],
        "tokenizer": [f"{build}/ambervale-read-once", "tokens", path],
    }
    if base:
        table["base svtool check"] = [f"{base}/ambervale-svtool", "check", path]
        table["base full parse"] = [f"{base}/ambervale-read-once", "full", path]
        table["base poll read"] = [f"{base}/ambervale-read-once", "extract", path]
    return table


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--base")
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()

    met = True
    for path in args.files:
        table = commands(args.build, args.base, path)
        samples = {name: [] for name in table}
        names = list(table)
        order = random.Random(1)
        for _ in range(args.runs):
            # A new order every round: on some virtual machines fresh memory
            # costs several times more right after a process freed much of
            # it (lua5.4), and that must not always fall on the same command.
            order.shuffle(names)
            for name in names:
                samples[name].append(run_once(table[name]))
        med = {
            name: tuple(statistics.median(s[i] for s in runs) for i in range(3)) for name, runs in samples.items()
        }
        print(f"file: {os.path.getsize(path) / 1e6:.1f} MB, medians of {args.runs} alternated runs")
        print(f"{'':22} {'wall':>9} {'processor':>10} {'peak memory':>12}")
        for name, (wall, cpu, kb) in med.items():
            print(f"{name:22} {wall * 1e3:7.1f} ms {cpu * 1e3:7.1f} ms {kb / 1024:9.1f} MB")

        lua = med["lua5.4 dofile"]
        floor = med["tokenizer"]

        def ratio(label, value, bound, at_least):
            nonlocal met
            ok = value >= bound if at_least else value <= bound
            met = met and ok
            sign = ">=" if at_least else "<="
            print(f"  {label:58} {value:6.2f}  (want {sign} {bound}) {'ok' if ok else 'NOT MET'}")

        def show(label, value):
            print(f"  {label:58} {value:6.2f}")

        for who in ("", "base "):
            if f"{who}full parse" not in med:
                continue
            full, poll = med[f"{who}full parse"], med[f"{who}poll read"]
            check = med[f"{who}svtool check"]
            print(f"{who or 'this build'}:")
            if who:
                show("lua5.4 / poll read, wall", lua[0] / poll[0])
                show("lua5.4 / full parse, wall", lua[0] / full[0])
                show("lua5.4 / svtool check, wall", lua[0] / check[0])
                show("full parse / tokenizer, wall", full[0] / floor[0])
                show("full parse peak / lua5.4 peak", full[2] / lua[2])
                continue
            ratio("lua5.4 / poll read, wall", lua[0] / poll[0], 25, True)
            ratio("lua5.4 / full parse, wall", lua[0] / full[0], 12, True)
            show("lua5.4 / svtool check, wall", lua[0] / check[0])
            ratio("full parse / tokenizer, wall", full[0] / floor[0], 1.3, False)
            ratio("full parse peak / lua5.4 peak", full[2] / lua[2], 0.9, False)
            if "base poll read" in med:
                ratio("poll read peak / base poll read peak", poll[2] / med["base poll read"][2], 0.5, False)
        print()
    print("targets met" if met else "targets NOT met")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
