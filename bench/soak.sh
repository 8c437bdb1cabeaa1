#!/usr/bin/env bash
# A long day of the client in MINUTES (default 30): builds the release client in build/ if it
# is missing or stale, fetches hls.js from npm into .cache/bench/ the first time (the live
# stream's player; not kept in the repository), then runs bench/soak.py, which stops by itself
# and prints its figures.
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
for tool in pulseaudio parec pactl xdotool openssl Xvfb gst-launch-1.0; do
    command -v "$tool" >/dev/null || { echo "soak.sh: $tool is missing; run scripts/setup.sh" >&2; exit 2; }
done
if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" --target ritmolenta -j 4
hls_version=1.7.5
hls_dir="$source_dir/.cache/bench/hls.js-$hls_version"
if [[ ! -f "$hls_dir/dist/hls.min.js" ]]; then
    command -v npm >/dev/null || { echo "soak.sh: npm is missing; run scripts/setup.sh" >&2; exit 2; }
    mkdir -p "$hls_dir"
    (cd "$hls_dir" && npm pack --silent "hls.js@$hls_version" >/dev/null &&
        tar -xzf "hls.js-$hls_version.tgz" --strip-components=1 package/dist/hls.min.js package/LICENSE &&
        rm "hls.js-$hls_version.tgz")
fi
exec python3 "$source_dir/bench/soak.py" --build "$build" --minutes "$minutes" "$@"
