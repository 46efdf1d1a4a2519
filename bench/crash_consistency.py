#!/usr/bin/env python3
"""Kills the watcher at random moments while a simulated game keeps saving its
files, and checks after every kill that nothing was lost or half-written.

Run through bench/crash-consistency.sh, which builds the programs first.

Set-up: the local service on loopback, a WoW folder with three accounts, a
coupled device. The coupling itself is part of the campaign: `couple` is
killed a few times, at a random moment or while the service holds its
request (which the service accepts once the command is gone), and `couple`
with the same code must then end with the one device that the code
registered, its key in device.key, config.toml written and no
device.key.pending left; codes of their own in folders of their own until
the kills are done, the device of the rounds last. Then, for every round: the watcher starts (`run`, short poll
interval, log file on), runs for a random moment while the "game" appends
events, resolves item names and rewrites whole files as the game does when a
character logs out (in place, or as a new file renamed over the old one, as
some clients do), and is killed with SIGKILL. Before each save the game
checks that every key of its previous save is still in the file. With the
game paused, the checks:

  - state.json parses, and no account's last marker goes backwards;
  - every AmberVale.lua parses and holds every key the game wrote, unchanged
    (the watcher owns only item_name_gaps, market_data and market_houses);
  - temporary files do not pile up (the next start sweeps them);
  - config.toml and device.key are byte-identical to the coupled ones, and
    no device.key.pending appears;
  - the log has at most 4 backups, and `status` finds the last log time
    (every tenth round the log is filled up to just below its 5 MiB limit
    first, so that the kill often lands in a rotation).

Then, with the game's own saving stopped, two broken saves (broken_saves):
one emptied of the addon's data while the watcher runs, one torn in the
middle of its write by a crash while it did not. Each is told once at error
level; the watcher writes nothing into either; `ambervale-svtool restore` is
refused while a program from the WoW folder runs (/bin/sleep copied to
Wow.exe) and leaves the file alone, and with it ended gives back the game's
last good save byte for byte.

At the end the watcher runs once more without kills until the service holds
every event the game ever wrote; the service's counts of events and uploads
received again tell how often an accepted upload was sent a second time.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ACCOUNTS = ["ALPHA", "BRAVO", "CHARLIE"]
WATCHER_KEYS = {"item_name_gaps", "market_data", "market_houses"}
LOG_LIMIT = 5242880
CODE = "CRASH-TEST-1"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class Failure(Exception):
    pass


class Game:
    """The game's side of the files: what it wrote last, per account."""

    def __init__(self, root, rng):
        self.root = root
        self.rng = rng
        self.lock = threading.Lock()
        self.next_event = 1
        self.state = {}
        self.all_hashes = set()
        self.ops = {"append": 0, "names": 0, "rewrite": 0}
        self.saves = {"in place": 0, "replaced": 0, "open, wait, write": 0}
        # With open_wait: each save opens the file, waits that long, then
        # writes; saves found overwritten before the game's next one.
        self.open_wait = 0.0
        self.lost = 0
        # The top-level keys of each account's last save, and the first key
        # found missing from a file before a later save.
        self.last_keys = {}
        self.failure = None
        for i, acc in enumerate(ACCOUNTS):
            self.state[acc] = {
                "marker_ts": 1765689600,
                "marker_hash": "%016x" % (0xA0 + i),
                "events": [],
                "names": {},
                "settings_counter": 0,
            }
            self.append_events(acc, 3)
            self.write(acc, gaps=[])

    def path(self, acc):
        return os.path.join(self.root, "WTF", "Account", acc, "SavedVariables", "AmberVale.lua")

    def append_events(self, acc, n):
        st = self.state[acc]
        for _ in range(n):
            k = self.next_event
            self.next_event += 1
            h = "%016x" % (0x5EED0000000 + k)
            st["events"].append({"ts": 1765690000 + k, "item": 190000 + (k % 97), "hash": h,
                                 "price": 100 + k % 1000})
            self.all_hashes.add(h)
        st["marker_ts"] += 1
        st["marker_hash"] = "%016x" % self.rng.getrandbits(64)

    def text(self, acc, gaps, watcher_blocks=""):
        st = self.state[acc]
        out = ["AmbervaleDB = {", '\t["format_version"] = 1,', '\t["player_name"] = "Thrall",',
               '\t["realm"] = "Eastwind",',
               '\t["settings"] = { ["scan_enabled"] = true, ["saves"] = %d },' % st["settings_counter"],
               '\t["last_scan_marker"] = { ["timestamp"] = %d, ["content_hash"] = "%s" },' %
               (st["marker_ts"], st["marker_hash"]),
               '\t["agh_events"] = {']
        for e in st["events"]:
            out.append('\t\t{ ["typ"] = "auction_sold", ["timestamp"] = %d, ["item_id"] = %d, ["quantity"] = 1, '
                       '["unit_price"] = %d, ["house_id"] = "Eastwind_Horde", ["ruleset"] = "PvP", '
                       '["char_name"] = "Thrall", ["event_hash"] = "%s" },' % (e["ts"], e["item"], e["price"], e["hash"]))
        out.append("\t},")
        out.append('\t["item_name_gaps"] = {%s },' % "".join(" %d," % g for g in gaps))
        out.append('\t["resolved_item_names"] = {%s },' %
                   "".join(' [%d] = "%s",' % (i, n) for i, n in sorted(st["names"].items())))
        out.append(watcher_blocks + "}")
        return "\n".join(out) + "\n"

    def write(self, acc, gaps, watcher_blocks=""):
        # The game writes in place; some clients write a new file and rename
        # it over the old one. Both, at random.
        path = self.path(acc)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        text = self.text(acc, gaps, watcher_blocks)
        if self.open_wait:
            # The game opens its file, works a moment, then writes: a rename
            # of the watcher's in between would orphan this save.
            with open(path, "w") as f:
                time.sleep(self.open_wait)
                f.write(text)
            self.saves["open, wait, write"] += 1
        elif self.rng.random() < 0.5:
            with open(path, "w") as f:
                f.write(text)
            self.saves["in place"] += 1
        else:
            with open(path + ".game-new", "w") as f:
                f.write(text)
            os.replace(path + ".game-new", path)
            self.saves["replaced"] += 1
        self.last_keys[acc] = set(re.findall(r'^\t\["([^"]+)"\] = ', text, re.M))

    def step(self, svtool, acc=None, op=None):
        """One save of one account, as the game does on logout: what it read at
        login (the watcher's keys included), with its own changes. Returns the
        bytes written."""
        acc = acc or self.rng.choice(ACCOUNTS)
        op = op or self.rng.choice(["append", "append", "names", "rewrite"])
        with self.lock:
            current = canonical(svtool, self.path(acc))
            gaps, blocks = [], ""
            if current is None and self.failure is None:
                self.failure = "%s does not parse before the game's save" % acc
            if current is not None:
                entries = top_level_entries(current)
                # Every key the game saved last is still there (the watcher
                # only adds its own).
                missing = sorted(self.last_keys.get(acc, set()) - set(entries))
                saved = re.search(r'\["saves"\] = (\d+)', entries.get("settings", ""))
                if self.open_wait and acc in self.last_keys and (
                        not saved or int(saved.group(1)) != self.state[acc]["settings_counter"]):
                    # The file no longer holds the game's last save.
                    self.lost += 1
                    missing = []
                if missing and self.failure is None:
                    self.failure = "%s lost %s of the game's last save" % (acc, ", ".join(missing))
                gaps = [int(x) for x in re.findall(r"\d+", entries.get("item_name_gaps", "").split("=", 1)[-1])]
                blocks = "".join(entries[k] for k in ("market_data", "market_houses") if k in entries)
            st = self.state[acc]
            if op == "append":
                self.append_events(acc, self.rng.randint(1, 3))
            elif op == "names":
                for g in gaps[: self.rng.randint(1, 3)]:
                    st["names"][g] = "Item %d" % g
            st["settings_counter"] += 1
            self.write(acc, gaps, blocks)
            self.ops[op] += 1
            with open(self.path(acc), "rb") as f:
                return f.read()


def control(url, action, body=None):
    """A control request to the local service; its JSON answer."""
    req = urllib.request.Request(url + "/_control/" + action, data=json.dumps(body or {}).encode(),
                                 headers={"Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=60) as resp:
        return json.loads(resp.read())


def read_key(path):
    """The key file's record, or None when there is none or it does not parse."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def devices_with_key(url, public_key):
    return [d for d in control(url, "state")["service"]["devices"] if d["public_key"] == public_key]


def couple_with_kills(watcher, args, env, url, key, rng, attempts):
    """Kills `couple` with one code up to `attempts` times: every other time
    (the first included) while the service holds its request, which the
    service then accepts, and otherwise at a random moment up to as long as
    the held attempts took to send (an attempt that gets through first ends
    the kills). Then runs it to its end. Fails unless the device ends up
    coupled with the one device that the code registered, config.toml
    written and no device.key.pending left. Returns the counts for the
    summary."""
    counts = {"killed": 0, "held": 0, "reached": 0, "finished": 0}
    to_request = 0.05  # seconds from start to the request, as seen so far
    devices_before = len(control(url, "state")["service"]["devices"])
    for i in range(attempts):
        coupled = read_key(key)
        if coupled and coupled.get("device_id"):
            break  # the key file holds the coupling: nothing left to send
        hold = i % 2 == 0
        if hold:
            control(url, "next", {"endpoint": "couple", "delay_ms": 60000})
        requests = control(url, "state").get("endpoints", {}).get("couple", {}).get("requests", 0)
        started = time.time()
        proc = subprocess.Popen([watcher, "couple"] + args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=env)
        if hold:
            control(url, "await-held", {"count": 1, "timeout_ms": 30000})
            to_request = max(to_request, time.time() - started)
            time.sleep(rng.uniform(0, 0.02))
        else:
            time.sleep(rng.uniform(0, to_request))
        proc.send_signal(signal.SIGKILL)
        proc.wait()
        if proc.returncode == 0:
            counts["finished"] += 1
        else:
            counts["killed"] += 1
        if hold:
            counts["held"] += 1
            control(url, "release")
            # The held request goes on to the service, which couples the key
            # that the killed command had sent.
            for _ in range(300):
                if len(control(url, "state")["service"]["devices"]) > devices_before:
                    break
                time.sleep(0.1)
            else:
                raise Failure("couple attempt %d: the service did not register the held coupling" % (i + 1))
        elif proc.returncode != 0 and control(url, "state")["endpoints"]["couple"]["requests"] > requests:
            counts["reached"] += 1
    # Killed after the key file was saved, couple finishes the last steps
    # without the service; a coupling that got through says so.
    coupled = read_key(key)
    done = bool(coupled and coupled.get("device_id")) and not os.path.exists(key + ".pending")
    r = subprocess.run([watcher, "couple"] + args, capture_output=True, text=True, env=env)
    coupled = read_key(key)
    if r.returncode != 0 and not (done and "bereits gekoppelt" in r.stderr):
        raise Failure("couple after %d kills failed: %s%s" % (counts["killed"], r.stdout, r.stderr))
    if not coupled or not coupled.get("device_id"):
        raise Failure("device.key is not coupled after couple: %r" % coupled)
    # The code registered one device: the one whose key device.key holds.
    devices = control(url, "state")["service"]["devices"]
    mine = devices_with_key(url, coupled["public_key"])
    if len(devices) != devices_before + 1 or len(mine) != 1 or mine[0]["device_id"] != coupled["device_id"]:
        raise Failure("the service's new devices %r are not the coupled device %d" %
                      (devices[devices_before:], coupled["device_id"]))
    if os.path.exists(key + ".pending"):
        raise Failure("device.key.pending left after the coupling")
    config = os.path.join(os.path.dirname(key), "config.toml")
    if not os.path.exists(config):
        raise Failure("no config.toml after the coupling")
    counts["device"] = coupled["device_id"]
    return counts


def couple_campaign(watcher, args, env, url, conf, rng, kills):
    """Couples with kills (couple_with_kills), each time with a fresh code in a
    folder of its own, until all but one of `kills` kills are done; the
    campaign's own device in `conf` last, with CODE and one kill while the
    service holds the request. Returns the summed counts."""
    total = {"killed": 0, "held": 0, "reached": 0, "finished": 0, "codes": 0}
    while True:
        last = total["killed"] >= kills - 1
        folder = conf if last else os.path.join(os.path.dirname(conf), "couple-%d" % (total["codes"] + 1))
        code = CODE if last else control(url, "codes")["code"]
        counts = couple_with_kills(watcher, ["--code", code, "--config", os.path.join(folder, "config.toml")] + args,
                                   env, url, os.path.join(folder, "device.key"), rng,
                                   1 if last else kills - 1 - total["killed"])
        for k in ("killed", "held", "reached", "finished"):
            total[k] += counts[k]
        total["codes"] += 1
        if last:
            total["device"] = counts["device"]
            total["requests"] = control(url, "state")["endpoints"]["couple"]["requests"]
            return total


BROKEN_RECORD = "saved variables file broken at the game's save (left alone)"
LOST_RECORD = "saved variables file lost the addon's data at the game's save (left alone)"


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def log_lines(conf):
    """The lines of the watcher's log and its backups."""
    lines = set()
    for name in os.listdir(conf):
        if re.fullmatch(r"watcher\.log(\.\d+)?", name):
            with open(os.path.join(conf, name)) as f:
                lines.update(f)
    return lines


def wait_for(what, check, timeout=20.0):
    deadline = time.time() + timeout
    while not check():
        if time.time() > deadline:
            raise Failure("broken saves: %s did not happen within %.0f s" % (what, timeout))
        time.sleep(0.05)


def broken_saves(game, watcher, svtool, common, log, conf, env, root):
    """With the game's own saving stopped: a save emptied of the addon's data
    (CHARLIE) while the watcher runs, and one torn halfway (BRAVO) by a crash
    while it did not. Each is told once, at error level; the watcher writes
    nothing into either; a restore is refused while a program from the WoW
    folder runs, and afterwards gives back the game's last good save from the
    copy that the record names. Returns the figures for the summary."""
    def start():
        return subprocess.Popen([watcher, "run", "--log", log] + common, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=env)

    def stop(proc):
        proc.send_signal(signal.SIGTERM)
        if proc.wait(timeout=60) != 0:
            raise Failure("broken saves: the watcher ended with %d" % proc.returncode)

    def told(msg, acc):
        records = []
        for line in log_lines(conf) - before:
            try:
                r = json.loads(line)
            except ValueError:
                continue
            if r.get("msg") == msg and (r.get("path") == game.path(acc) or "path" not in r and r.get("account") == acc):
                records.append(r)
        return records

    def copies_since(acc, since_ns):
        """The account's copies made at or after since_ns, oldest first."""
        backups = os.path.join(conf, "backups")
        found = []
        for name in os.listdir(backups) if os.path.isdir(backups) else []:
            if name.lower() == acc.lower():
                for copy in os.listdir(os.path.join(backups, name)):
                    path = os.path.join(backups, name, copy)
                    if copy.endswith(".lua") and os.stat(path).st_mtime_ns >= since_ns:
                        found.append((os.stat(path).st_mtime_ns, path))
        return [path for _, path in sorted(found)]

    def game_save_copy(acc):
        """The copy that holds the game's last good save: the last good game
        save when a poll read it before a rewrite did, else the copy of the
        first rewrite after it (which replaced it)."""
        rewrites = [p for p in copies_since(acc, saved_at[acc]) if p.endswith("-rewrite.lua")]
        last_good = [p for p in copies_since(acc, 0) if os.path.basename(p) == "last-good-game-save.lua"]
        for path in last_good + rewrites[:1]:
            if read_bytes(path) == good[acc]:
                return os.path.basename(path)
        raise Failure("broken saves: neither the last good game save nor the first rewrite copy after it holds "
                      "the game's last good save of %s" % acc)

    before = log_lines(conf)
    good = {}
    saved_at = {}
    proc = start()
    try:
        # The game's last good saves, seen by the running watcher.
        for acc in ("BRAVO", "CHARLIE"):
            saved_at[acc] = time.time_ns()
            good[acc] = game.step(svtool, acc, "append")
        # Kept by the next poll as the last good game save, or by a rewrite
        # that came first as the bytes it replaced; the poll has read the
        # new events (the data an emptied save would lose).
        wait_for("copies of the game's last good saves", lambda: all(copies_since(a, saved_at[a]) for a in good))
        wait_for("the new events uploaded", lambda: all(told("events upload accepted", a) for a in good))
        time.sleep(0.5)  # the poll under way ends
        # Emptied: the addon's data gone, its defaults written anew.
        st = game.state["CHARLIE"]
        kept = st["events"], st["names"]
        st["events"], st["names"] = [], {}
        emptied = game.text("CHARLIE", []).encode()
        st["events"], st["names"] = kept
        write_bytes(game.path("CHARLIE"), emptied)
        wait_for("the emptied save told", lambda: told(LOST_RECORD, "CHARLIE"))
        time.sleep(1.5)  # further polls
    finally:
        stop(proc)
    # Torn: the next save cut in the middle of its write by a crash, found
    # by the next start a few minutes later.
    text = game.text("BRAVO", []).encode()
    torn = text[: len(text) // 2]
    write_bytes(game.path("BRAVO"), torn)
    crashed = time.time() - 180
    os.utime(game.path("BRAVO"), (crashed, crashed))
    proc = start()
    try:
        wait_for("the torn save told", lambda: told(BROKEN_RECORD, "BRAVO"))
        time.sleep(1.5)
    finally:
        stop(proc)

    records = {acc: told(msg, acc) for acc, msg in (("BRAVO", BROKEN_RECORD), ("CHARLIE", LOST_RECORD))}
    for acc, found in records.items():
        if len(found) != 1 or found[0].get("level") != "ERROR":
            raise Failure("broken saves: %s told %d times: %r" % (acc, len(found), found))
    for acc, data in (("BRAVO", torn), ("CHARLIE", emptied)):
        if read_bytes(game.path(acc)) != data:
            raise Failure("broken saves: the watcher wrote into the broken save of %s" % acc)

    # While a program from the WoW folder runs, the restore is refused and
    # leaves the file alone.
    exe = os.path.join(root, "Wow.exe")
    shutil.copy("/bin/sleep", exe)
    wow = subprocess.Popen([exe, "60"])
    try:
        wait_for("Wow.exe started", lambda: os.path.exists("/proc/%d/exe" % wow.pid), 5)
        copy = game_save_copy("BRAVO")
        r = subprocess.run([svtool, "restore", "--data", conf, "--wow", root, "--account", "BRAVO", copy],
                           capture_output=True, text=True)
        if r.returncode != 1 or "WoW läuft noch" not in r.stderr:
            raise Failure("broken saves: restore while WoW runs: exit %d, %s%s" % (r.returncode, r.stdout, r.stderr))
        if read_bytes(game.path("BRAVO")) != torn:
            raise Failure("broken saves: the refused restore changed the file")
    finally:
        wow.kill()
        wow.wait()
    # With the game stopped, the first copy made after the game's last good
    # save holds it: the last good game save when a poll read it first, else
    # the copy of the rewrite that replaced it.
    picked = {}
    for acc in ("BRAVO", "CHARLIE"):
        if not os.path.exists(records[acc][0]["copy"]):
            raise Failure("broken saves: the copy that the record of %s names is not there" % acc)
        copy = game_save_copy(acc)
        picked[acc] = copy
        r = subprocess.run([svtool, "restore", "--data", conf, "--wow", root, "--account", acc, copy],
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure("broken saves: restore of %s failed: %s%s" % (acc, r.stdout, r.stderr))
        if read_bytes(game.path(acc)) != good[acc]:
            raise Failure("broken saves: the restore of %s from %s did not give back the game's last good save" %
                          (acc, copy))
    return picked


def canonical(svtool, path):
    r = subprocess.run([svtool, "lua", path], capture_output=True, text=True)
    return r.stdout if r.returncode == 0 else None


def top_level_entries(text):
    """The entries of AmbervaleDB in the writer's layout, by key: each starts
    with a line of one tab and a bracketed key and runs to the next one."""
    entries, key, lines = {}, None, []
    for line in text.splitlines(keepends=True):
        m = re.match(r'^\t\["([^"]+)"\] = ', line)
        if m or line.startswith("}"):
            if key is not None:
                entries[key] = "".join(lines)
            key, lines = (m.group(1), [line]) if m else (None, [])
        elif key is not None:
            lines.append(line)
    return entries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--kills", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--max-run", type=float, default=1.5, help="longest time before a kill, seconds")
    ap.add_argument("--couple-kills", type=int, default=6, help="kills of couple before the rounds")
    ap.add_argument("--open-wait", type=float, default=0.0,
                    help="every save opens the file, waits this long (seconds), then writes; lost saves are "
                         "counted, not failed")
    ap.add_argument("--game-pause", type=float, default=0.3, help="longest pause between two saves, seconds")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    watcher = os.path.join(args.build, "ambervale-watcher")
    svtool = os.path.join(args.build, "ambervale-svtool")
    devservice = os.path.join(args.build, "ambervale-devservice")
    print("seed %d, %d kills" % (args.seed, args.kills), flush=True)

    tmp = tempfile.mkdtemp(prefix="ambervale-crash-")
    service = None
    proc = None
    stop_game = threading.Event()
    try:
        env = dict(os.environ, XDG_RUNTIME_DIR=tmp)
        service = subprocess.Popen([devservice, "--listen", "127.0.0.1:0", "--code", CODE, "--control", "--quiet"],
                                   stdout=subprocess.PIPE, text=True)
        line = service.stdout.readline()
        m = re.match(r"listening on (\S+)", line)
        if not m:
            raise Failure("local service did not start: %r" % line)
        url = m.group(1)

        conf = os.path.join(tmp, "conf")
        root = os.path.join(tmp, "wow")
        game = Game(root, rng)
        game.open_wait = args.open_wait
        config = os.path.join(conf, "config.toml")
        common = ["--config", config]
        key = os.path.join(conf, "device.key")
        couples = couple_campaign(watcher, ["--name", "crash", "--server", url, "--wow-root", root, "--interval", "1s"],
                                  env, url, conf, rng, args.couple_kills)
        state_path = os.path.join(conf, "state.json")
        log = os.path.join(conf, "watcher.log")
        fixed = {config: sha256(config), key: sha256(key)}

        def game_loop():
            while not stop_game.is_set():
                game.step(svtool)
                stop_game.wait(rng.uniform(0.02, args.game_pause))

        game_thread = threading.Thread(target=game_loop, daemon=True)
        game_thread.start()

        last_marker = {}
        max_temps = 0
        rotations_padded = 0
        started = time.time()
        for round_no in range(1, args.kills + 1):
            if not args.open_wait and round_no % 10 == 0 and os.path.exists(log) and os.path.getsize(log) < LOG_LIMIT - 4096:
                # Fill the log up to just below its limit with records of the
                # watcher's own form, so that this run rotates at once.
                line = json.dumps({"time": "2026-12-14T12:00:00.5+01:00", "level": "INFO", "msg": "padding"}) + "\n"
                with open(log, "a") as f:
                    f.write(line * ((LOG_LIMIT - 200 - os.path.getsize(log)) // len(line)))
                rotations_padded += 1
            proc = subprocess.Popen([watcher, "run", "--log", log] + common, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, env=env)
            time.sleep(rng.uniform(0.02, args.max_run))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            proc = None
            with game.lock:
                if game.failure is not None:
                    raise Failure("round %d: %s" % (round_no, game.failure))
                # state.json: parses, markers only move forward.
                if os.path.exists(state_path):
                    with open(state_path) as f:
                        try:
                            state = json.load(f)
                        except ValueError as e:
                            raise Failure("round %d: state.json does not parse: %s" % (round_no, e))
                    for k, entry in (state.get("accounts") or {}).items():
                        if not entry:
                            continue
                        marker = ((entry.get("upload_state") or {}).get("last_marker") or {})
                        ts = marker.get("timestamp", 0)
                        if ts < last_marker.get(k, 0):
                            raise Failure("round %d: marker of %s went back from %d to %d" %
                                          (round_no, k, last_marker[k], ts))
                        last_marker[k] = ts
                # Every file parses and holds the game's keys as written.
                for acc in ACCOUNTS:
                    current = canonical(svtool, game.path(acc))
                    if current is None:
                        raise Failure("round %d: %s does not parse" % (round_no, game.path(acc)))
                    side = os.path.join(tmp, "game-%s.lua" % acc)
                    with open(side, "w") as f:
                        f.write(game.text(acc, []))
                    want = top_level_entries(canonical(svtool, side))
                    got = top_level_entries(current)
                    for k, v in want.items():
                        if k in WATCHER_KEYS:
                            continue
                        if got.get(k) != v and not args.open_wait:  # a lost save is counted at the next one
                            raise Failure("round %d: %s lost the game's %s" % (round_no, acc, k))
                # Temporary files do not pile up.
                temps = 0
                for d in [conf] + [os.path.dirname(game.path(a)) for a in ACCOUNTS]:
                    n = len([f for f in os.listdir(d) if f.startswith(".ambervale-") and f.endswith(".tmp")])
                    temps += n
                max_temps = max(max_temps, temps)
                if temps > 3:
                    raise Failure("round %d: %d temporary files left" % (round_no, temps))
                for p, h in fixed.items():
                    if sha256(p) != h:
                        raise Failure("round %d: %s changed" % (round_no, p))
                if os.path.exists(key + ".pending"):
                    raise Failure("round %d: device.key.pending appeared" % round_no)
                backups = [f for f in os.listdir(conf) if re.fullmatch(r"watcher\.log\.\d+", f)]
                if len(backups) > 4 or any(int(b.rsplit(".", 1)[1]) > 4 for b in backups):
                    raise Failure("round %d: log backups %s" % (round_no, sorted(backups)))
                if round_no % 10 == 0 or round_no == args.kills:
                    st = subprocess.run([watcher, "status"] + common, capture_output=True, text=True, env=env)
                    if "letzter Log-Eintrag" not in st.stdout and os.path.exists(log) and os.path.getsize(log) > 0:
                        raise Failure("round %d: status finds no log time:\n%s" % (round_no, st.stdout))
            if round_no % 50 == 0:
                print("  %d kills, %.0f s" % (round_no, time.time() - started), flush=True)

        stop_game.set()
        game_thread.join()
        phase = time.time()
        restored = broken_saves(game, watcher, svtool, common, log, conf, env, root)
        phase = time.time() - phase
        # Without kills the watcher catches up with everything.
        for _ in range(5):
            subprocess.run([watcher, "run", "--once", "--log", log] + common, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=env, timeout=120)
            req = urllib.request.Request(url + "/_control/state", data=b"{}", method="POST")
            with urllib.request.urlopen(req, timeout=30) as resp:
                service_state = json.loads(resp.read())
            device = [d for d in service_state["service"]["devices"] if d["device_id"] == couples["device"]][0]
            if device["events"] >= len(game.all_hashes):
                break
        if device["events"] != len(game.all_hashes):
            raise Failure("the service holds %d of %d events" % (device["events"], len(game.all_hashes)))
        print("kills:                %d" % args.kills)
        print("couple kills:         %d (%d while the service held the request, %d more after it arrived; "
              "%d got through first), %d codes, %d couple requests, one device per code" %
              (couples["killed"], couples["held"], couples["reached"], couples["finished"], couples["codes"],
               couples["requests"]))
        if game.failure is not None:
            raise Failure(game.failure)
        print("game saves:           %s" % ", ".join("%s %d" % kv for kv in game.ops.items()))
        print("written:              %s" % ", ".join("%s %d" % kv for kv in game.saves.items()))
        print("events accepted:      %d of %d" % (device["events"], len(game.all_hashes)))
        print("uploads accepted:     %d" % device["uploads"])
        print("uploads sent again:   %d (events received again: %d)" %
              (device["repeated_uploads"], device["duplicate_events"]))
        if args.open_wait:
            written_back = 0
            for f in os.listdir(conf):
                if re.fullmatch(r"watcher\.log(\.\d+)?", f):
                    with open(os.path.join(conf, f)) as lf:
                        written_back += sum(1 for line in lf if '"msg":"updated item_name_gaps in SavedVariables"' in line
                                            or '"msg":"market data written' in line)
            print("write-backs:          %d" % written_back)
            print("lost saves:           %d of %d" % (game.lost, game.saves["open, wait, write"]))
        print("broken saves:         torn (BRAVO) and emptied (CHARLIE) told once each, left alone, restore "
              "refused while Wow.exe ran, then restored from %s (%.1f s)" %
              (", ".join("%s %s" % kv for kv in sorted(restored.items())), phase))
        print("most temporary files after a kill: %d" % max_temps)
        print("rounds started on a full log: %d" % rotations_padded)
        print("every check held")
        return 0
    except Failure as e:
        print("FAILED (seed %d): %s" % (args.seed, e), file=sys.stderr)
        print("kept for inspection: %s" % tmp, file=sys.stderr)
        tmp = None
        return 1
    finally:
        stop_game.set()
        if proc is not None:
            proc.kill()
            proc.wait()
        if service is not None:
            service.send_signal(signal.SIGTERM)
            service.wait()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
