#!/usr/bin/env python3
"""Benchmark of the trawlet monitor against a bare inotify reader (the floor)
and inotifywait (when installed). Run as root from anywhere:

    python3 bench/run.py [--runs 3] [--files 100000] [--dir /tmp/trawlet-bench]

It builds the project's benchmark targets, makes its trees once under --dir,
and prints one table of medians with ratios against the floor and against
inotifywait from the same run. Then the fanotify table: both backends, and
fatrace when installed, on a tree of a private tmpfs (--sections picks either
table; --before BIN adds an older trawlet to both tables). It asserts
nothing.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")
OWNER_WITH_PROCESS = 4242
OWNER_WITHOUT_PROCESS = 4343


def build(build_dir):
    subprocess.run(["cmake", "-S", TOP, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTRAWLET_TESTS=OFF", "-DTRAWLET_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(min(6, os.cpu_count() or 2)),
                    "--target", "trawlet", "workload", "bare_reader"], check=True, stdout=subprocess.DEVNULL)
    return {name: os.path.join(build_dir, *sub) for name, sub in
            {"trawlet": ["trawlet"], "workload": ["bench", "workload"],
             "bare": ["bench", "bare_reader"]}.items()}


def build_before(rev, cache_dir):
    """The trawlet binary of an older revision: rev is a path to a binary, or
    anything git names (a commit, a tag, a branch). A revision is exported
    with git archive into cache_dir/SHA/src (no worktree of the checkout is
    made or changed) and built there in Release, the trawlet target alone;
    a binary built before for the same commit is used again."""
    if os.path.isfile(rev) and os.access(rev, os.X_OK):
        return rev
    sha = subprocess.run(["git", "-C", TOP, "rev-parse", "--verify", rev + "^{commit}"], check=True,
                         capture_output=True, text=True).stdout.strip()
    top = os.path.join(cache_dir, sha)
    binary = os.path.join(top, "build", "trawlet")
    if os.access(binary, os.X_OK):
        return binary
    src = os.path.join(top, "src")
    shutil.rmtree(src, ignore_errors=True)
    os.makedirs(src)
    archive = subprocess.Popen(["git", "-C", TOP, "archive", sha], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", src], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        sys.exit(f"git archive {sha} failed")
    build_dir = os.path.join(top, "build")
    subprocess.run(["cmake", "-S", src, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DTRAWLET_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", str(min(6, os.cpu_count() or 2)), "--target", "trawlet"],
                   check=True, stdout=subprocess.DEVNULL)
    return binary


def cpu_seconds(pid):
    """CPU time (user + system) of a process, all its threads, in seconds, as precise as the kernel gives it."""
    try:
        total = 0
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except OSError:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICK


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def cpu_ticks(pid):
    """User and system time of the process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def watch_count(pid):
    n = 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                if "inotify" not in os.readlink(f"/proc/{pid}/fd/{fd}"):
                    continue
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    n += sum(1 for line in f if line.startswith("inotify wd:"))
            except OSError:
                pass
    except OSError:
        pass
    return n


def has_fanotify_mark(pid):
    try:
        for fd in os.listdir(f"/proc/{pid}/fdinfo"):
            try:
                with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                    if any(line.startswith(("fanotify sdev:", "fanotify ino:", "fanotify mnt_id:")) for line in f):
                        return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def count_lines(path):
    with open(path, "rb") as f:
        return sum(chunk.count(b"\n") for chunk in iter(lambda: f.read(1 << 20), b""))


class Run:
    """One monitor process with its output in files."""

    def __init__(self, cmd, workdir, cwd=None):
        self.out = os.path.join(workdir, "out.txt")
        self.err = os.path.join(workdir, "err.txt")
        self.proc = subprocess.Popen(cmd, stdout=open(self.out, "wb"), stderr=open(self.err, "wb"),
                                     stdin=subprocess.DEVNULL, cwd=cwd)
        self.started = time.monotonic()

    def wait_ready(self, watches, limit=600):
        if watches == "mark":
            return self.wait_mark(limit)
        # Reading fdinfo takes the instance's lock while the watches are set,
        # and the longer the list the longer it holds it, slowing the monitor
        # it measures. So the monitor's CPU time is watched instead (read
        # without any lock of the instance): the start-up ends when it last
        # grew before the process went idle, which fdinfo, read once then,
        # confirms.
        last, changed = None, time.monotonic()
        while True:
            time.sleep(0.01)
            now = time.monotonic()
            if self.proc.poll() is not None or now - self.started > limit:
                raise RuntimeError("monitor did not get ready: " + open(self.err).read()[-500:])
            used = cpu_ticks(self.proc.pid)
            if used != last:
                last, changed = used, now
            elif now - changed > 0.3 and watch_count(self.proc.pid) >= watches:
                return changed - self.started

    def wait_mark(self, limit):
        while not has_fanotify_mark(self.proc.pid):
            if self.proc.poll() is not None or time.monotonic() - self.started > limit:
                raise RuntimeError("monitor did not get ready: " + open(self.err).read()[-500:])
            time.sleep(0.02)
        return time.monotonic() - self.started

    def wait_output(self, done, limit=600):
        """Waits until done(lines) holds or the output stops growing for two seconds."""
        last, since = -1, time.monotonic()
        start = time.monotonic()
        while time.monotonic() - start < limit:
            n = count_lines(self.out)
            if done(n):
                return n
            if n != last:
                last, since = n, time.monotonic()
            elif time.monotonic() - since > 2:
                return n
            time.sleep(0.05)
        return count_lines(self.out)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return open(self.err, errors="replace").read()


def monitors(bins, have_inotifywait, before=None):
    m = {"trawlet": lambda root, exp: [bins["trawlet"], "-n", root],
         "trawlet -J": lambda root, exp: [bins["trawlet"], "-J", root],
         "floor": lambda root, exp: [bins["bare"], root, str(exp)]}
    if have_inotifywait:
        m["inotifywait"] = lambda root, exp: ["inotifywait", "-m", "-r", "-q", root]
    if before:
        m["trawlet before"] = lambda root, exp: [before, "-n", root]
        m["trawlet before -J"] = lambda root, exp: [before, "-J", root]
    return m


def tree_dirs(root):
    return sum(1 for _ in os.walk(root))


def ensure_tree(bins, root, dirs):
    if os.path.isdir(root) and os.path.exists(root + ".dirs") and tree_dirs(root) == dirs + 1:
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    subprocess.run([bins["workload"], "tree", root, str(dirs)], check=True)


def chown_tree(root, uid):
    for d, _, _ in os.walk(root):
        os.chown(d, uid, uid)


def startup(cmd, root, watches, workdir):
    r = Run(cmd, workdir)
    t = r.wait_ready(watches)
    rss = peak_rss_kib(r.proc.pid)
    r.stop()
    return t, rss


def burst(cmd, root, watches, bins, files, dirs_k, expected_lines, workdir, is_floor):
    r = Run(cmd, workdir)
    r.wait_ready(watches)
    time.sleep(0.2)
    cpu0 = cpu_seconds(r.proc.pid)
    subprocess.run([bins["workload"], "burst", root, str(files), str(dirs_k)], check=True)
    if is_floor:
        n = r.wait_output(lambda n: n >= 1)
        lines = expected_lines if n >= 1 else 0
    else:
        lines = r.wait_output(lambda n: n >= expected_lines)
    cpu1 = cpu_seconds(r.proc.pid)
    err = r.stop()
    lost = "overflow" if ("queue is full" in err or "Q_OVERFLOW" in err or lines < expected_lines) else 0
    return (cpu1 - cpu0) / (files * 7) * 1e6, lines, lost

# The fanotify table: a private tmpfs, so that nothing else on the machine
# reaches the filesystem mark, and the reports written outside it.
FAN_FILES_RE = re.compile(rb"/f([0-9]+)(?:\.r)?(?:[\t\n\" ]|$)")


def mount_private_tmpfs(path):
    os.makedirs(path, exist_ok=True)
    if subprocess.run(["mountpoint", "-q", path]).returncode != 0:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2g,mode=0755", "tmpfs", path], check=True)


def files_seen(path):
    seen = set()
    with open(path, "rb") as f:
        for line in f:
            for m in FAN_FILES_RE.finditer(line):
                seen.add(int(m.group(1)))
    return len(seen)


def fan_monitors(bins, before):
    m = {"inotify": (lambda root: [bins["trawlet"], "-n", root], None),
         "fanotify": (lambda root: [bins["trawlet"], "-n", "-B", "fanotify", root], "mark"),
         "fanotify -J": (lambda root: [bins["trawlet"], "-J", "-B", "fanotify", root], "mark")}
    if shutil.which("fatrace"):
        # -c: the mount of the working directory, the tree's tmpfs.
        m["fatrace"] = (lambda root: ["fatrace", "-c"], "mark")
    if before:
        m["fanotify before"] = (lambda root: [before, "-n", "-B", "fanotify", root], "mark")
    return m


def fan_burst(cmd, ready, root, dirs, bins, files, workdir):
    r = Run(cmd, workdir, cwd=root)
    r.wait_ready(ready if ready else dirs + 1)
    time.sleep(0.2)
    cpu0 = cpu_seconds(r.proc.pid)
    subprocess.run([bins["workload"], "burst", root, str(files), "1000"], check=True)
    r.wait_output(lambda n: False)  # until the report stops growing
    cpu1 = cpu_seconds(r.proc.pid)
    err = r.stop()
    return ((cpu1 - cpu0) / (files * 7) * 1e6, files - files_seen(r.out), err.count("overflow"))


def children_cpu():
    """User and system CPU of the children waited for so far (the workloads; a monitor is waited for only
    once it stops)."""
    import resource
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def reader_cpu(pid):
    """CPU seconds of the monitor's main thread alone (the one that reads the group), from the scheduler's
    nanoseconds: the process-events thread of the fanotify backend is left out."""
    try:
        with open(f"/proc/{pid}/task/{pid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        return 0.0


def fan_quiet(cmd, ready, quiet, workload, workdir):
    """CPU of a monitor of the idle directory quiet while workload runs elsewhere on its filesystem (the whole
    process, and its reading thread alone), and the workload's own CPU."""
    r = Run(cmd, workdir, cwd=quiet)
    r.wait_ready(ready if ready else 1)
    time.sleep(0.2)
    cpu0, read0 = cpu_seconds(r.proc.pid), reader_cpu(r.proc.pid)
    w0 = children_cpu()
    subprocess.run(workload, check=True)
    w1 = children_cpu()
    time.sleep(0.5)
    r.wait_output(lambda n: False)
    cpu1, read1 = cpu_seconds(r.proc.pid), reader_cpu(r.proc.pid)
    r.stop()
    return cpu1 - cpu0, read1 - read0, w1 - w0


def fanotify_table(bins, a, workdir):
    base = os.path.join(a.dir, "tmpfs")
    mount_private_tmpfs(base)
    tree = os.path.join(base, "tree100000")
    ensure_tree(bins, tree, 100000)
    quiet, busy = os.path.join(base, "quiet"), os.path.join(base, "busy")
    os.makedirs(quiet, exist_ok=True)
    os.makedirs(busy, exist_ok=True)
    mons = fan_monitors(bins, a.before)
    rows = {}

    def record(section, metric, name, value):
        rows.setdefault((section, metric), {}).setdefault(name, []).append(value)

    writes = 200000
    for run in range(a.runs):
        order = list(mons)
        order = order[run % len(order):] + order[:run % len(order)]
        for name in order:
            cmd, ready = mons[name]
            if ready == "mark" and name != "fatrace":
                r = Run(cmd(tree), workdir)
                t = r.wait_ready("mark")
                r.stop()
                record("start-up, 100000 dirs", "seconds to ready", name, t)
            us, missing, overflows = fan_burst(cmd(tree), ready, tree, 100000, bins, a.files, workdir)
            sec = f"burst {a.files} files, 100000 dirs, tmpfs"
            record(sec, "CPU us/event", name, us)
            record(sec, "files missing", name, missing)
            record(sec, "overflow warnings", name, overflows)
            if name in ("fatrace", "fanotify -J"):
                continue
            # The monitor's CPU beside the writer's own, for the same writes;
            # and its reading thread's alone, since the process-events thread
            # is woken by every process of the machine, whatever the tree.
            cpu, reader, writer = fan_quiet(cmd(quiet), ready, quiet,
                                            [bins["workload"], "writes", busy, str(writes), "16"], workdir)
            sec = f"quiet tree, {writes} writes elsewhere"
            record(sec, "CPU us/write", name, cpu / writes * 1e6)
            record(sec, "x the writer's CPU", name, cpu / writer if writer else 0)
            record(sec, "x the writer's CPU, reading thread", name, reader / writer if writer else 0)
            cpu, reader, writer = fan_quiet(cmd(quiet), ready, quiet,
                                            [bins["workload"], "burst", tree, str(a.files), "1000"], workdir)
            sec = f"quiet tree, burst of {a.files} files elsewhere"
            record(sec, "CPU us/event", name, cpu / (a.files * 7) * 1e6)
            record(sec, "x the writer's CPU", name, cpu / writer if writer else 0)
            record(sec, "x the writer's CPU, reading thread", name, reader / writer if writer else 0)

    names = list(mons)
    head = ["section", "metric"] + names + ["fanotify/inotify", "fanotify/fatrace", "fanotify/before"]
    table = [head]
    for (section, metric), vals in rows.items():
        med = {k: statistics.median(v) for k, v in vals.items()}
        cells = [section, metric] + [f"{med[k]:.3g}" if k in med else "" for k in names]
        f = med.get("fanotify")
        ratio = lambda y: f"{f / y:.2f}" if f is not None and y else ""
        cells += [ratio(med.get(k)) for k in ("inotify", "fatrace", "fanotify before")] \
            if metric.startswith("CPU") else ["", "", ""]
        table.append(cells)
    print(f"fanotify: a private tmpfs at {base}; medians of {a.runs} runs")
    if "fatrace" not in mons:
        print("fatrace not installed (apt-get install fatrace): its column is empty")
    widths = [max(len(r[c]) for r in table) for c in range(len(head))]
    for r in table:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


def event_filter_rows(bins, big, files, workdir, runs):
    """The burst on the 100,000-directory tree with -e delete against the same
    burst reporting everything: trawlet's CPU for the whole burst (the kernel
    is asked for fewer notifications, and fewer lines are written)."""
    rows = {}
    cases = (("all events", [], 6 * files), ("-e delete", ["-e", "delete"], files))
    for run in range(runs):
        for label, opts, expected in cases[run % 2:] + cases[:run % 2]:
            for fmt in ("-n", "-J"):
                cmd = [bins["trawlet"], fmt] + opts + [big]
                us, lines, lost = burst(cmd, big, 100001, bins, files, 1000, expected, workdir, False)
                key = f"burst {files} files, 100000 dirs, trawlet {fmt}"
                cell = rows.setdefault((key, "CPU seconds, whole burst"), {})
                cell.setdefault(label, []).append(us * files * 7 / 1e6)
                rows.setdefault((key, "lines written"), {}).setdefault(label, []).append(lines)
                rows.setdefault((key, "events lost"), {}).setdefault(label, []).append(lost)
    return rows, [c[0] for c in cases]


def excluded_tree(bins, top):
    """A tree of 10,000 directories beside a subtree of 90,000 (node_modules)."""
    root = os.path.join(top, "excluded")
    ensure_tree(bins, os.path.join(root, "src"), 10000)
    ensure_tree(bins, os.path.join(root, "node_modules"), 90000)
    return root


def excluded_subtree_rows(bins, top, workdir, runs):
    """Start-up on a tree whose 90,000-directory node_modules is excluded, against
    the same tree without the exclude: the excluded subtree is neither watched
    nor walked."""
    root = excluded_tree(bins, top)
    rows = {}
    cases = (("no exclude", [], 100003), ("--exclude /node_modules$", ["--exclude", "/node_modules$"], 10002))
    key = "start-up, 10000 dirs + a 90000-dir subtree"
    for run in range(runs):
        for label, opts, watches in cases[run % 2:] + cases[:run % 2]:
            r = Run([bins["trawlet"], "-n"] + opts + [root], workdir)
            t = r.wait_ready(watches)
            time.sleep(0.2)
            got = watch_count(r.proc.pid)
            rss = peak_rss_kib(r.proc.pid)
            r.stop()
            rows.setdefault((key, "seconds to all watches set"), {}).setdefault(label, []).append(t)
            rows.setdefault((key, "watches"), {}).setdefault(label, []).append(got)
            rows.setdefault((key, "peak RSS MiB"), {}).setdefault(label, []).append(rss / 1024)
    return rows, [c[0] for c in cases]


def envelope_rows(bins, a, workdir):
    """The burst on the 1,000-directory tree with --envelope, this trawlet
    against --before's when given, and -J beside them: the monitor's CPU per
    record written (START, READY and the six events of each file), so that
    the difference is what this build's records cost more, or less, each."""
    root = os.path.join(a.dir, "tree1000")
    ensure_tree(bins, root, 1000)
    chown_tree(root, 0)
    cases = [("trawlet --envelope", [bins["trawlet"], "--envelope", root], 6 * a.files + 2),
             ("trawlet -J", [bins["trawlet"], "-J", root], 6 * a.files)]
    if a.before:
        cases.append(("before --envelope", [a.before, "--envelope", root], 6 * a.files + 2))
    rows = {}
    key = f"burst {a.files} files, 1000 dirs"
    for run in range(a.runs):
        for label, cmd, expected in cases[run % len(cases):] + cases[:run % len(cases)]:
            us, lines, lost = burst(cmd, root, 1001, bins, a.files, 1000, expected, workdir, False)
            rows.setdefault((key, "CPU us/record"), {}).setdefault(label, []).append(us * 7 * a.files / lines)
            rows.setdefault((key, "lines written"), {}).setdefault(label, []).append(lines)
            rows.setdefault((key, "events lost"), {}).setdefault(label, []).append(lost)
    return rows, [c[0] for c in cases]


def filter_tables(bins, big, a, workdir):
    return (event_filter_rows(bins, big, a.files, workdir, a.runs),
            excluded_subtree_rows(bins, a.dir, workdir, a.runs))


def print_filter_tables(tables, runs):
    print(f"filters: medians of {runs} runs")
    for rows, names in tables:
        print_rows(rows, names)


def print_rows(rows, names):
    """One table of medians: a row per (section, metric), a column per case."""
    table = [["section", "metric"] + names]
    for (section, metric), vals in rows.items():
        cells = [section, metric]
        for k in names:
            v = vals.get(k, [])
            if v and all(isinstance(x, (int, float)) for x in v):
                m = statistics.median(v)
                cells.append(f"{m:.3g}" if isinstance(m, float) else str(m))
            else:
                cells.append(",".join(str(x) for x in v))
        table.append(cells)
    widths = [max(len(r[c]) for r in table) for c in range(len(table[0]))]
    for r in table:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--dir", default="/tmp/trawlet-bench")
    ap.add_argument("--build", default=os.path.join(TOP, "build-bench"))
    ap.add_argument("--only", choices=("all", "filters", "envelope"), default="all",
                    help="filters: only the rows of -e and --exclude; envelope: only the --envelope burst")
    ap.add_argument("--sections", default="inotify,fanotify", help="inotify, fanotify or both")
    ap.add_argument("--before", help="an older trawlet, beside the current one (-n, and -B fanotify): the path "
                    "of its binary, or a git revision of this checkout, built once into BUILD/before/SHA")
    a = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("run as root: the attribution rows chown trees and start a process under another uid")
    bins = build(a.build)
    if a.before:
        a.before = build_before(a.before, os.path.join(a.build, "before"))
        print(f"before: {a.before}")
    have_iw = shutil.which("inotifywait") is not None
    os.makedirs(a.dir, exist_ok=True)
    workdir = os.path.join(a.dir, "run")
    os.makedirs(workdir, exist_ok=True)
    if a.only == "envelope":
        print(f"--envelope: medians of {a.runs} runs")
        print_rows(*envelope_rows(bins, a, workdir))
        return
    if "inotify" in a.sections.split(","):
        inotify_table(bins, a, have_iw, workdir)
    if "fanotify" in a.sections.split(","):
        fanotify_table(bins, a, workdir)


def inotify_table(bins, a, have_iw, workdir):
    trees = {n: os.path.join(a.dir, f"tree{n}") for n in (1000, 10000, 100000)}
    for n, root in trees.items():
        ensure_tree(bins, root, n)
        chown_tree(root, 0)
    empty = os.path.join(a.dir, "empty")
    os.makedirs(empty, exist_ok=True)
    mons = monitors(bins, have_iw, a.before)
    rows = []  # (section, metric, {monitor: [values]})

    def record(section, metric, name, value):
        for row in rows:
            if row[0] == section and row[1] == metric:
                row[2].setdefault(name, []).append(value)
                return
        rows.append((section, metric, {name: [value]}))

    queued = open("/proc/sys/fs/inotify/max_queued_events").read().strip()
    # The kernel frees the watches of a monitor that ended a little later:
    # room for two monitors on the largest tree, so that the next one never
    # meets the per-user limit.
    user_watches = open("/proc/sys/fs/inotify/max_user_watches").read().strip()
    with open("/proc/sys/fs/inotify/max_user_watches", "w") as f:
        f.write(str(max(int(user_watches), 1 << 20)))
    try:
        for run in range(a.runs if a.only == "all" else 0):
            order = list(mons)
            order = order[run % len(order):] + order[:run % len(order)]  # alternate who goes first
            for name in order:
                if name.endswith(" -J"):
                    continue
                base_t, base_rss = startup(mons[name](empty, 1), empty, 1, workdir)
                for n in (10000, 100000):
                    t, rss = startup(mons[name](trees[n], 1), trees[n], n + 1, workdir)
                    record(f"start-up, {n} dirs", "seconds to all watches set", name, t)
                    record(f"start-up, {n} dirs", "peak RSS MiB", name, rss / 1024)
                    record(f"start-up, {n} dirs", "bytes per watch", name, (rss - base_rss) * 1024 / n)
            files = a.files
            big = trees[100000]
            for name in order:
                exp = {"inotifywait": 7 * files, "floor": 7 * files}.get(name, 6 * files)
                cmd = mons[name](big, 7 * files)
                us, lines, lost = burst(cmd, big, 100001, bins, files, 1000, exp, workdir, name == "floor")
                record(f"burst {files} files, 100000 dirs, root owner", "CPU us/event", name, us)
                record(f"burst {files} files, 100000 dirs, root owner", "lines written", name, lines)
                record(f"burst {files} files, 100000 dirs, root owner", "events lost", name, lost)
            for name in order:
                if name.endswith(" -J"):
                    continue
                exp = {"inotifywait": 7 * files, "floor": 7 * files}.get(name, 6 * files)
                small = trees[1000]
                us, _, _ = burst(mons[name](small, 7 * files), small, 1001, bins, files, 1000, exp, workdir,
                                 name == "floor")
                record(f"burst {files} files, 1000 dirs, root owner", "CPU us/event", name, us)
            # The attribution paths, on trawlet alone.
            for owner, with_process in ((OWNER_WITH_PROCESS, True), (OWNER_WITHOUT_PROCESS, False)):
                chown_tree(big, owner)
                holder = None
                if with_process:
                    holder = subprocess.Popen(["sleep", "100000"], user=owner, group=owner)
                try:
                    label = "owner with a process" if with_process else "owner with no process"
                    us, lines, lost = burst(mons["trawlet"](big, 0), big, 100001, bins, files, 1000,
                                            6 * files, workdir, False)
                    record(f"burst {files} files, 100000 dirs, {label}", "CPU us/event", "trawlet", us)
                    record(f"burst {files} files, 100000 dirs, {label}", "events lost", "trawlet", lost)
                finally:
                    if holder:
                        holder.kill()
                        holder.wait()
                    chown_tree(big, 0)
        filters = filter_tables(bins, trees[100000], a, workdir)
    finally:
        with open("/proc/sys/fs/inotify/max_queued_events", "w") as f:
            f.write(queued)
        with open("/proc/sys/fs/inotify/max_user_watches", "w") as f:
            f.write(user_watches)
    if a.only == "filters":
        print_filter_tables(filters, a.runs)
        return

    names = list(mons)
    print(f"machine: {os.cpu_count()} cores, kernel {os.uname().release}; medians of {a.runs} runs")
    if not have_iw:
        print("inotifywait not installed (apt-get install inotify-tools): its column is empty")
    head = ["section", "metric"] + names + ["trawlet/floor", "trawlet/inotifywait", "trawlet/before",
                                            "-J/inotifywait", "-J/before -J"]
    table = [head]
    for section, metric, vals in rows:
        med = {k: statistics.median(v) if all(isinstance(x, (int, float)) for x in v) else
               ",".join(str(x) for x in v) for k, v in vals.items()}
        cells = [section, metric]
        for k in names:
            v = med.get(k, "")
            cells.append(f"{v:.3g}" if isinstance(v, float) else str(v))
        t, f, i, b = med.get("trawlet"), med.get("floor"), med.get("inotifywait"), med.get("trawlet before")
        ratio = lambda x, y: f"{x / y:.2f}" if isinstance(x, (int, float)) and isinstance(y, (int, float)) and y else ""
        cells += [ratio(t, f), ratio(t, i), ratio(t, b)] if metric in (
            "CPU us/event", "seconds to all watches set", "bytes per watch", "peak RSS MiB") else ["", "", ""]
        j, bj = med.get("trawlet -J"), med.get("trawlet before -J")
        cells += [ratio(j, i), ratio(j, bj)] if metric == "CPU us/event" else ["", ""]
        table.append(cells)
    widths = [max(len(r[c]) for r in table) for c in range(len(head))]
    for r in table:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")
    print_filter_tables(filters, a.runs)


if __name__ == "__main__":
    main()
