#!/usr/bin/env python3
"""Wake-ups (context switches) and CPU of every thread of a running process tree, over an interval.

    bench/wakeups_by_thread.py [--seconds 20] PID_OR_NAME

PID_OR_NAME is the tree's root: a process id, a program's path (the newest process running that
file) or a program name (the newest process of that name). Prints one line per thread, busiest first: the process, the thread's name, wake-ups per
second (voluntary and involuntary switches) and CPU milliseconds per second, then each process's
sum and the tree's. A thread that starts or ends during the interval counts only the part seen.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import thread_counter  # noqa: E402


def children(pid):
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                found += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return found


def tree(root):
    pids, todo = [], [root]
    while todo:
        pid = todo.pop()
        pids.append(pid)
        todo += children(pid)
    return pids


def comm(path):
    try:
        with open(path + "/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def counters(root):
    result = {}
    for pid in tree(root):
        name = comm(f"/proc/{pid}")
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            counter = thread_counter(pid, tid)
            if counter:
                result[(pid, int(tid))] = (name, comm(f"/proc/{pid}/task/{tid}"), *counter)
    return result


def runs(pid, name):
    if "/" not in name:
        return comm(f"/proc/{pid}") == name
    try:
        return os.readlink(f"/proc/{pid}/exe") == os.path.realpath(name)
    except OSError:
        return False


def newest_of(name):
    best = None
    for entry in os.listdir("/proc"):
        if entry.isdigit() and runs(entry, name):
            started = os.stat(f"/proc/{entry}").st_mtime
            if best is None or started > best[0]:
                best = (started, int(entry))
    if best is None:
        sys.exit(f"no process named {name}")
    return best[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("root")
    opts = parser.parse_args()
    root = int(opts.root) if opts.root.isdigit() else newest_of(opts.root)
    before = counters(root)
    started = time.time()
    time.sleep(opts.seconds)
    after = counters(root)
    took = time.time() - started
    rows, per_process = [], {}
    for key, (pname, tname, t, w) in after.items():
        _, _, t0, w0 = before.get(key, (pname, tname, 0, 0))
        wakeups, cpu = (w - w0) / took, (t - t0) / 1e6 / took
        rows.append((wakeups, cpu, key, pname, tname))
        total = per_process.setdefault((key[0], pname), [0.0, 0.0])
        total[0] += wakeups
        total[1] += cpu
    rows.sort(reverse=True)
    print(f"{'process':<18}{'pid':>8}{'thread':<20}{'tid':>8}{'wake-ups/s':>12}{'CPU ms/s':>10}")
    for wakeups, cpu, (pid, tid), pname, tname in rows:
        if wakeups >= 0.05 or cpu >= 0.05:
            print(f"{pname:<18}{pid:>8} {tname:<19}{tid:>8}{wakeups:>12.2f}{cpu:>10.2f}")
    print()
    for (pid, pname), (wakeups, cpu) in sorted(per_process.items()):
        print(f"{pname:<18}{pid:>8}{'(all threads)':>28}{wakeups:>12.2f}{cpu:>10.2f}")
    print(f"{'tree':<54}{sum(r[0] for r in rows):>12.2f}{sum(r[1] for r in rows):>10.2f}")


if __name__ == "__main__":
    main()
