#!/usr/bin/env bash
# Builds the client and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs the unit and end-to-end suites under them. Extra arguments go to ctest.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${RITMO_ASAN_BUILD_DIR:-$repo/build-asan}
suppressions=$repo/tests/sanitizers

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRITMO_SANITIZE=ON -DRITMO_TESTS=ON
cmake --build "$build"

# Every finding stops the process with a report; UBSan's with a stack. GLib's slice allocator
# hides frees from the leak checker unless it hands everything to malloc.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
export G_SLICE=always-malloc
export G_DEBUG=gc-friendly

cd "$build"
status=0

echo "== unit tests under ASan, LSan and UBSan"
ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1" \
  ctest -L unit --output-on-failure -j "$(nproc)" "$@" || status=1

# In the end-to-end suite the instrumented processes are the test binary and the client. The
# web and network processes are WebKit's own executables, uninstrumented, and read none of this.
# The test binary starts the client with an environment of its own, so the client runs on the
# sanitizers' defaults (any finding ends it); it ends through _exit() on every path but a failed
# start, so only that path gets a leak check, on the defaults. In the test binary LSan's tracer crashes
# on GCC 12's runtime while it walks the dynamic TLS of the threads that loaded GLib's TLS
# module. So leaks are looked for in the unit suite, and here ASan and UBSan watch every access.
echo "== end-to-end tests under ASan and UBSan"
ASAN_OPTIONS="halt_on_error=1:detect_leaks=0" \
  ctest -L e2e --output-on-failure -j "$(nproc)" "$@" || status=1
exit "$status"
