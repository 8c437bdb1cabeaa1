#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (unit, end-to-end, fuzz smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DRITMO_TESTS=ON
cd build
ctest --output-on-failure -j "$(nproc)" "$@"
