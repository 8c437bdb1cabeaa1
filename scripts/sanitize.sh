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
# The test binary gives the client an environment of its own, and the RITMO_CLIENT_* variables
# are its sanitizer options there. The client ends through _exit() on every path but a failed
# start, or by the SIGTERM with which a test ends it; a sanitizer build runs the leak check on
# each of these ways out, and a report on the client's stderr fails the test (ClientTest). The
# slow unwinder follows system libraries built without frame pointers, so that a suppression
# names the library a leak comes from, however deep it lies below GLib's allocator. In
# the test binary itself LSan's tracer crashes on GCC 12's runtime while it walks the dynamic
# TLS of the threads that loaded GLib's TLS module, so it runs without one.
echo "== end-to-end tests under ASan and UBSan, the client also under LSan"
ASAN_OPTIONS="halt_on_error=1:detect_leaks=0" \
RITMO_CLIENT_ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:fast_unwind_on_malloc=0" \
RITMO_CLIENT_LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0" \
RITMO_CLIENT_UBSAN_OPTIONS="$UBSAN_OPTIONS" \
  ctest -L e2e --output-on-failure -j "$(nproc)" "$@" || status=1
exit "$status"
