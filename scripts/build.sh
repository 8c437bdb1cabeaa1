#!/usr/bin/env bash
# Configures and builds a Release tree: scripts/build.sh BUILD_DIR [CMAKE_ARGUMENT]...
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: scripts/build.sh BUILD_DIR [CMAKE_ARGUMENT]..." >&2; exit 2; }
dir=$1
shift
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$dir"
