#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each one: briefly with --smoke, otherwise for
# SECONDS each (default 300). Prints the executions, inputs per second and crashes of every
# target; fails if any target crashed. New inputs go to a temporary corpus; crash inputs to
# <build>/artifacts/.
set -euo pipefail

usage() {
  echo "usage: scripts/fuzz.sh [--smoke | SECONDS]" >&2
  exit 2
}

mode=long
seconds=300
case "${1:-}" in
  --smoke) mode=smoke ;;
  "") ;;
  *[!0-9]*) usage ;;
  *) seconds=$1 ;;
esac
[ $# -le 1 ] || usage

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${RITMO_FUZZ_BUILD_DIR:-$repo/build-fuzz}

# target, longest input, and whether it needs a network namespace of its own
targets=(
  "fuzz_bridge_message 4096 isolated"
  "fuzz_http_scope 1024 -"
  "fuzz_http_request 2048 -"
  "fuzz_link_pattern 512 -"
  "fuzz_asset_serving 1024 -"
)

command -v clang++ >/dev/null || { echo "clang++ is missing: run scripts/setup.sh" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ritmo-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== configuring and building the fuzz targets in $build"
cmake -S "$repo" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DRITMO_FUZZ=ON -DRITMO_TESTS=OFF -DRITMO_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log" >&2; exit 1; }
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
# RITMO_FUZZ_JOBS bounds the build's parallelism, so a test run beside others takes its share.
cmake --build "$build" ${RITMO_FUZZ_JOBS:+--parallel "$RITMO_FUZZ_JOBS"} --target "${names[@]}"

artifacts=$build/artifacts
mkdir -p "$artifacts"

if [ "$mode" = smoke ]; then
  limits=(-runs=4000 -max_total_time=15)
else
  limits=(-max_total_time="$seconds")
fi

# libFuzzer finds leaks itself; ASan and UBSan stop at the first finding with a stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

summary=()
failed=0
for entry in "${targets[@]}"; do
  read -r name max_len network <<<"$entry"
  exe=$build/fuzz/$name
  corpus=$work/$name
  mkdir -p "$corpus"
  args=("${limits[@]}" -max_len="$max_len" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$artifacts/$name-" "$corpus" "$repo/fuzz/corpus/$name")
  [ -f "$repo/fuzz/dict/$name.dict" ] && args=(-dict="$repo/fuzz/dict/$name.dict" "${args[@]}")
  run=("$exe" "${args[@]}")
  # The bridge target sends real HTTP requests; without a network of its own they
  # could reach real hosts, so it runs in an empty network namespace or not at all.
  [ "$network" = isolated ] && run=(unshare --map-root-user --net -- "${run[@]}")

  echo "== $name"
  before=$(find "$artifacts" -name "$name-*" | wc -l)
  log=$work/$name.log
  status=0
  "${run[@]}" >"$log" 2>&1 || status=$?
  after=$(find "$artifacts" -name "$name-*" | wc -l)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  crashes=$((after - before))
  if [ "$status" -ne 0 ] || [ -z "$execs" ]; then
    [ "$crashes" -gt 0 ] || crashes=1
    failed=1
    tail -n 60 "$log" >&2
  fi
  summary+=("$(printf '%-22s %12s %10s %8s' "$name" "${execs:-?}" "${rate:-?}" "$crashes")")
done

echo
printf '%-22s %12s %10s %8s\n' target executions inputs/s crashes
printf '%s\n' "${summary[@]}"
if [ "$failed" -ne 0 ]; then
  echo "crash inputs are in $artifacts; reproduce one with: $build/fuzz/<target> <file>" >&2
  exit 1
fi
