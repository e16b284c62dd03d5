#!/usr/bin/env python3
"""Writes a made-up trawlet log for measuring trawlet-report: N events of -J
(as the fanotify backend writes them, with "time" and "timestamp"), or of
--envelope with its lifecycle records, one loss and a gap in the sequence.

    python3 tools/report/make_log.py --events 1000000 > big.log
    python3 tools/report/make_log.py --events 1000000 --envelope > big-envelope.log
    /usr/bin/time -v ./build/tools/report/trawlet-report -o big.html big.log

Paths are drawn from --dirs directories of --files files each, the busy ones
far more often than the rest (as on a real tree); --distinct makes every
event's path a new one, the worst case for memory. --actors adds the members
that name a process beyond its pid (pid_from, exe, cmdline, cgroup), a few
pids whose name was not known, and --pids processes in all (a new pid every
so often, as a build starts compilers).
"""

import argparse
import datetime
import json
import random
import sys

TYPES = [
    ("FSE_CONTENT_MODIFIED", 30),
    ("FSE_OPEN", 25),
    ("FSE_CLOSE_WRITABLE", 15),
    ("FSE_CLOSE", 10),
    ("FSE_STAT_CHANGED", 8),
    ("FSE_CREATE_FILE", 6),
    ("FSE_DELETE", 3),
    ("FSE_RENAME", 2),
    ("FSE_CREATE_DIR", 1),
]
PROCS = ["bash", "vim", "python3", "make", "cc1plus", "rsync", "git", "nginx", "postgres", "cron", "tar", "sshd"]


def shifted(us):
    return ((us // 1000000) << 20) | (us % 1000000)


_second = [None, ""]


def rfc3339(us):
    s = us // 1000000
    if _second[0] != s:  # the date and time of day once a second
        t = datetime.datetime.fromtimestamp(s, datetime.timezone.utc)
        _second[0], _second[1] = s, t.strftime("%Y-%m-%dT%H:%M:%S.")
    return _second[1] + "%06dZ" % (us % 1000000)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--events", type=int, default=1000000)
    ap.add_argument("--envelope", action="store_true")
    ap.add_argument("--dirs", type=int, default=2000)
    ap.add_argument("--files", type=int, default=25)
    ap.add_argument("--distinct", action="store_true", help="a new path for every event")
    ap.add_argument("--seconds", type=int, default=3600, help="the span of the log")
    ap.add_argument("--bad", type=int, default=10, help="unparsable lines spread through the log")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--actors", action="store_true", help="pid_from, exe, cmdline and cgroup members")
    ap.add_argument("--pids", type=int, default=60, help="distinct processes")
    a = ap.parse_args()

    rnd = random.Random(a.seed)
    names = [t for t, _ in TYPES]
    weights = [w for _, w in TYPES]
    procs = [(2000 + i * 7, PROCS[i % len(PROCS)], 1000 + i % 5) for i in range(a.pids)]
    start = 1766102400 * 1000000  # 2025-12-19T00:00:00Z
    step = a.seconds * 1000000 // max(1, a.events)
    out = sys.stdout
    write = out.write
    seq = 0
    run = "%032x" % rnd.getrandbits(128)
    env = {"v": 2, "host": "bench-host", "run": run, "backend": "fanotify"}

    def lifecycle(kind, us, **members):
        nonlocal seq
        seq += 1
        rec = dict(env, ts=rfc3339(us), seq=seq, uid=0, gid=0, type=kind)
        rec.update(members)
        write(json.dumps(rec, separators=(",", ":")) + "\n")

    if a.envelope:
        lifecycle("TRAWLET_START", start, version="1.8.4", root="/data", options="--envelope")
        lifecycle("TRAWLET_READY", start, watches=1)
    bad_every = a.events // a.bad if a.bad > 0 else 0
    types = rnd.choices(names, weights, k=a.events)
    for i in range(a.events):
        us = start + i * step + rnd.randrange(max(1, step))
        if a.distinct:
            path = "/data/d%d/f%d" % (i % a.dirs, i)
        else:
            d = min(int(rnd.paretovariate(1.2)) - 1, a.dirs - 1)
            f = min(int(rnd.paretovariate(1.1)) - 1, a.files - 1)
            path = "/data/d%d/s%d/file%d.txt" % (d, d % 7, f)
        pid, proc, ppid = procs[min(int(rnd.paretovariate(1.0)) - 1, len(procs) - 1)]
        if a.pids > 60:  # a new process every so often, each busy a while
            pid, proc, ppid = procs[min(len(procs) - 1, i * len(procs) // max(1, a.events) + rnd.randrange(3))]
        t = types[i]
        rec = {"filename": path}
        if a.envelope:
            # One loss in the middle: a gap in the sequence and its record.
            if i == a.events // 2:
                seq += 17
                lifecycle("TRAWLET_LOST", us, found={"created": 1, "deleted": 0})
            seq += 1
            rec.update(env, ts=rfc3339(us), seq=seq, uid=1000, gid=1000)
        rec.update(pid=pid, inode=100000 + i % 5000, time=shifted(us + 40), timestamp=shifted(us))
        rec.update(dev={"major": 254, "minor": 0}, mode=33188, ppid=ppid)
        if a.actors and pid % 13 == 0:
            proc = None  # gone before it was asked: no name
        if proc is not None:
            rec["proc"] = proc
        if a.actors:
            rec.update(pid_from="kernel", exe="/usr/bin/" + proc if proc else None,
                       cmdline=[proc, "-x", path] if proc else None,
                       cgroup="/system.slice/%s.service" % proc if proc else None)
        if t == "FSE_RENAME":
            rec["newfile"] = path + ".new"
        rec["type"] = t
        write(json.dumps(rec, separators=(",", ":")) + "\n")
        if bad_every and i % bad_every == bad_every - 1:
            write('{"filename":"/data/cut-short","type":"FSE_OP\n')
    if a.envelope:
        lifecycle("TRAWLET_STOP", start + a.seconds * 1000000, reason="signal", seen=a.events, reported=a.events)


if __name__ == "__main__":
    main()
