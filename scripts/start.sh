#!/usr/bin/env bash
# Installs what building and running the client need, builds it in build/ and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --run
bash scripts/build.sh build -DRITMO_TESTS=OFF -DRITMO_BENCH=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display (DISPLAY and WAYLAND_DISPLAY are unset). To run the client without" >&2
  echo "one, start it under a virtual X server: xvfb-run -a scripts/start.sh" >&2
fi
exec ./build/ritmolenta
