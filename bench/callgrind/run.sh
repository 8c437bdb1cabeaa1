#!/usr/bin/env bash
# Instructions per gated page call on the native side, counted by callgrind: deterministic, so a
# change of a few percent shows where a timed run would drown it in noise.
#
#   bench/callgrind/run.sh [BUILD_DIR] [--annotate]
#
# Each kind of call runs twice, with a small and a large number of calls; the difference of the
# two totals divided by the difference of the counts leaves out start-up and shut-down.
set -euo pipefail

build="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build-bench}"
annotate=0
[[ "${2:-}" == --annotate ]] && annotate=1
driver="$build/bench/callgrind/bridge_call_driver"
[[ -x "$driver" ]] || { echo "run.sh: $driver is missing; build the target bridge_call_driver" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "run.sh: valgrind is missing" >&2; exit 2; }

few=200
many=2200
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

total_ir() {
    # The totals line of a callgrind output file: "totals: <Ir>" (or "summary:" in older ones).
    awk '/^(totals|summary):/ { print $2; exit }' "$1"
}

printf '%-10s %14s\n' call "instr/call"
for kind in command module granted ask asset; do
    for n in "$few" "$many"; do
        valgrind --tool=callgrind --callgrind-out-file="$out/$kind.$n.out" \
            "$driver" "$kind" "$n" >/dev/null 2>"$out/$kind.$n.log" \
            || { cat "$out/$kind.$n.log" >&2; exit 1; }
    done
    a="$(total_ir "$out/$kind.$few.out")"
    b="$(total_ir "$out/$kind.$many.out")"
    printf '%-10s %14d\n' "$kind" $(( (b - a) / (many - few) ))
    if [[ $annotate -eq 1 ]]; then
        callgrind_annotate --inclusive=no "$out/$kind.$many.out" 2>/dev/null | sed -n '1,40p'
    fi
done
