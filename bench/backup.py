#!/usr/bin/env python3
"""What the backup step (-b) costs, as root: the bytes a monitor writes when an
unchanged file is read, the space the backup of a sparse file takes, and how
long an event waits to be reported while a large copy runs.

    python3 bench/backup.py TRAWLET [--before OLD_TRAWLET] [--dir DIR]

The bytes written are the monitor's wchar (/proc/PID/io), the report's
lines included. It asserts nothing and CI does not run it.
"""
import argparse
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time


def io_field(pid, field):
    with open('/proc/%d/io' % pid) as f:
        for line in f:
            key, value = line.split(':')
            if key == field:
                return int(value)
    return 0


class Run:
    """A monitor of TOP/tree with -b TOP/bk (a tmpfs of 1 GiB)."""

    def __init__(self, binary, top, extra):
        self.tree, self.bk = top + '/tree', top + '/bk'
        os.makedirs(self.tree)
        os.makedirs(self.bk)
        subprocess.run(['mount', '-t', 'tmpfs', '-o', 'size=1G', 'bench-backup', self.bk], check=True)
        self.p = subprocess.Popen([binary, '-n'] + extra + ['-b', self.bk, self.tree],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.out = b''
        time.sleep(0.5)

    def wait_line(self, text, limit=30):
        deadline = time.time() + limit
        while text not in self.out and time.time() < deadline:
            ready, _, _ = select.select([self.p.stdout], [], [], 1)
            if ready:
                self.out += os.read(self.p.stdout.fileno(), 1 << 16)
        return text in self.out

    def settle(self, seconds=2):
        deadline = time.time() + seconds
        while time.time() < deadline:
            ready, _, _ = select.select([self.p.stdout], [], [], 0.1)
            if ready:
                self.out += os.read(self.p.stdout.fileno(), 1 << 16)

    def end(self):
        self.p.send_signal(signal.SIGINT)
        self.p.wait()
        subprocess.run(['umount', self.bk], check=False)


def unchanged_reads(binary, top, extra):
    r = Run(binary, top, extra)
    big = r.tree + '/big'
    with open(big, 'wb') as f:
        f.write(os.urandom(32 << 20))
    r.wait_line(b'FSE_CLOSE_WRITABLE')
    r.settle()
    before = io_field(r.p.pid, 'wchar')
    for _ in range(6):
        with open(big, 'rb') as f:
            while f.read(1 << 20):
                pass
    r.settle()
    written = io_field(r.p.pid, 'wchar') - before
    r.end()
    return written


def sparse_backup(binary, top, extra):
    """The bytes the monitor wrote for it (a dense copy fills the tmpfs, fails
    and is removed: what it takes at the end says nothing)."""
    r = Run(binary, top, extra)
    before = io_field(r.p.pid, 'wchar')
    s = r.tree + '/s'
    with open(s, 'wb') as f:
        f.truncate(16 << 30)
        f.seek(8 << 30)
        f.write(b'data')
    os.utime(s)
    r.settle(5)
    written = io_field(r.p.pid, 'wchar') - before
    r.end()
    return written


def latency_during_copy(binary, top, extra):
    """The longest and the median wait of an event while a 256 MiB file is copied."""
    r = Run(binary, top, extra)
    big = r.tree + '/big'
    with open(big, 'wb') as f:
        f.write(os.urandom(256 << 20))
    r.wait_line(b'FSE_CLOSE_WRITABLE')
    r.settle()
    os.utime(big)
    waits = []
    deadline = time.time() + 3
    i = 0
    while time.time() < deadline:
        name = '%s/d%d' % (r.tree, i)
        t0 = time.time()
        os.mkdir(name)
        r.wait_line(name.encode() + b'\n')
        waits.append(time.time() - t0)
        i += 1
        time.sleep(0.002)
    r.end()
    waits.sort()
    return waits[len(waits) // 2], waits[-1]


def measure(binary, base, extra):
    results = {}
    for name, fn in (('unchanged', unchanged_reads), ('sparse', sparse_backup), ('latency', latency_during_copy)):
        top = tempfile.mkdtemp(dir=base)
        try:
            results[name] = fn(binary, top, extra)
        finally:
            shutil.rmtree(top, ignore_errors=True)
    return results


def main():
    a = argparse.ArgumentParser()
    a.add_argument('trawlet')
    a.add_argument('--before', help='an older trawlet to compare with')
    a.add_argument('--dir', default='/var/tmp', help='where the trees are made (a disk, not a tmpfs)')
    args = a.parse_args()
    # Limits high enough for the sparse and the large file; an older binary
    # without them is run without.
    rows = [('trawlet', measure(args.trawlet, args.dir, ['--backup-max=17G']))]
    if args.before:
        rows.append(('before', measure(args.before, args.dir, [])))
    print('%-8s %28s %26s %30s' % ('', 'written for 6 reads of 32 MiB', 'written for 16 GiB sparse', 'event wait in a 256 MiB copy'))
    for name, r in rows:
        median, longest = r['latency']
        print('%-8s %24.1f MiB %22.1f MiB %15.1f ms median, %.1f ms max' %
              (name, r['unchanged'] / 2**20, r['sparse'] / 2**20, median * 1000, longest * 1000))


if __name__ == '__main__':
    main()
