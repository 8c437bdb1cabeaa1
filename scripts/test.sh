#!/usr/bin/env bash
# Installs what building and testing need, builds everything in build-tests/ and runs every
# test (unit, end-to-end, fuzz smoke, and as root the installed package). Extra arguments go
# to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build-tests -DRITMO_TESTS=ON
cd build-tests
ctest --output-on-failure -j "$(nproc)" "$@"
