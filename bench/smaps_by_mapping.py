#!/usr/bin/env python3
"""Sums the smaps files that `bench/run.py --smaps-dir DIR` keeps, by program, role and
mapping, and prints where each program's memory at rest lies, largest first.

    bench/smaps_by_mapping.py DIR [--top 25] [--programs bare2r,client]

Each figure is the median over the runs of that program. A mapping is named by its file
(libraries, fonts, caches), or by its kind for anonymous memory ([heap], [anon], [stack]).
Files of one library under different paths count as one name.
"""
import argparse
import collections
import os
import re
import statistics

HEADER = re.compile(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$")


def mapping_name(path):
    path = path.strip()
    if not path:
        return "[anon]"
    if path.startswith("[anon:") or path.startswith("[stack"):
        return "[anon]" if path.startswith("[anon") else "[stack]"
    if path.startswith("/memfd:") or path.startswith("/dev/shm") or path.endswith("(deleted)"):
        return "[shared memory: " + re.sub(r"\s*\(deleted\)$", "", path).split("/")[-1][:24] + "]"
    return os.path.basename(path)


def read_smaps(path):
    """PSS and USS of each mapping name of one process, in KiB."""
    pss = collections.Counter()
    uss = collections.Counter()
    name = None
    with open(path) as f:
        for line in f:
            header = HEADER.match(line)
            if header:
                name = mapping_name(header.group(1))
                continue
            key, _, rest = line.partition(":")
            if not rest.strip().endswith("kB"):
                continue
            kib = int(rest.split()[0])
            if key == "Pss":
                pss[name] += kib
            elif key in ("Private_Clean", "Private_Dirty"):
                uss[name] += kib
    return pss, uss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--programs", help="only these programs, comma-separated")
    opts = parser.parse_args()
    # program -> run stamp -> role -> (pss, uss)
    runs = collections.defaultdict(lambda: collections.defaultdict(dict))
    for entry in sorted(os.listdir(opts.directory)):
        if not entry.endswith(".smaps"):
            continue
        program, stamp, role, pid = entry[:-len(".smaps")].rsplit("-", 3)
        pss, uss = read_smaps(os.path.join(opts.directory, entry))
        per_role = runs[program][stamp]
        old = per_role.get(role, (collections.Counter(), collections.Counter()))
        per_role[role] = (old[0] + pss, old[1] + uss)
    wanted = opts.programs.split(",") if opts.programs else sorted(runs)
    for program in wanted:
        if program not in runs:
            continue
        stamps = runs[program]
        roles = sorted({role for per_role in stamps.values() for role in per_role})
        print(f"== {program}: {len(stamps)} runs, medians in MiB")
        for role in roles:
            names = set()
            totals_pss, totals_uss = [], []
            for per_role in stamps.values():
                pss, uss = per_role.get(role, (collections.Counter(), collections.Counter()))
                names.update(pss)
                totals_pss.append(sum(pss.values()) / 1024.0)
                totals_uss.append(sum(uss.values()) / 1024.0)
            print(f"-- {role}: PSS {statistics.median(totals_pss):.1f}, "
                  f"USS {statistics.median(totals_uss):.1f}")
            rows = []
            for name in names:
                p = statistics.median(per_role.get(role, ({}, {}))[0].get(name, 0) / 1024.0
                                      for per_role in stamps.values())
                u = statistics.median(per_role.get(role, ({}, {}))[1].get(name, 0) / 1024.0
                                      for per_role in stamps.values())
                rows.append((p, u, name))
            rows.sort(reverse=True)
            for p, u, name in rows[:opts.top]:
                print(f"   {p:8.2f} PSS {u:8.2f} USS  {name}")


if __name__ == "__main__":
    main()
