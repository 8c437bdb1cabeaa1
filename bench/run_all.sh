#!/usr/bin/env bash
# Builds what the benchmarks need in a Release build directory, then runs them all: the
# instruction counts under callgrind, then the timed pairs beside the WebKitGTK baseline.
#
#   bench/run_all.sh [--build DIR] [run.py option]...
#
# Options other than --build go to bench/run.py (for example --pairs 20, --json FILE, or
# --before OTHER_CLIENT to run another client beside this one). --quick is a trial of about ten
# minutes: three pairs, CPU in one of them, no instruction counts. The default run takes longer
# than the 20 minutes it took before the floor and Chromium joined each pair (10 pairs).
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$source_dir/build-bench"
if [[ "${1:-}" == --build ]]; then
    build="$2"
    shift 2
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target ritmolenta ritmo_bench_baseline bridge_call_driver

quick=0
for option in "$@"; do
    [[ "$option" == --quick ]] && quick=1
done
if [[ $quick == 0 ]]; then
    echo "== instructions per call (callgrind)"
    "$source_dir/bench/callgrind/run.sh" "$build"
    echo
fi
exec python3 "$source_dir/bench/run.py" --build "$build" "$@"
