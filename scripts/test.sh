#!/usr/bin/env bash
# Installs what building and testing need, builds everything in build-tests/ and runs every
# test (unit, end-to-end, fuzz smoke, and as root the installed package). Extra arguments go
# to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build-tests -DRITMO_TESTS=ON
# The client on its second toolkit (GTK 4, WebKitGTK 6.0) is built in a tree of its own, with
# the end-to-end tests that drive it; the unit, fuzz and package tests are the first tree's.
cmake -S . -B build-tests-gtk4 -G Ninja -DCMAKE_BUILD_TYPE=Release -DRITMO_TOOLKIT=gtk4 \
    -DRITMO_TESTS=ON -DRITMO_BENCH=OFF >/dev/null
cmake --build build-tests-gtk4 --target e2e_tests
cd build-tests
ctest --output-on-failure -j "$(nproc)" "$@"
