#!/usr/bin/env bash
# A long day of the client in MINUTES (default 30): builds the release client in build/ if it
# is missing or stale, then runs bench/soak.py, which stops by itself and prints its figures.
#
#   bench/soak.sh [MINUTES] [soak.py option]...
set -euo pipefail

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${RITMO_SOAK_BUILD:-$source_dir/build}"
minutes=30
if [[ $# -gt 0 && "$1" != -* ]]; then
    minutes="$1"
    shift
fi
for tool in pulseaudio parec pactl xdotool openssl Xvfb; do
    command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing; run scripts/setup.sh" >&2; exit 2; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target ritmolenta
exec python3 "$source_dir/bench/soak.py" --build "$build" --minutes "$minutes" "$@"
