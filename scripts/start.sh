#!/usr/bin/env bash
# Sets up the machine, builds the client and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh -DRITMO_TESTS=OFF
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "There is no display (DISPLAY and WAYLAND_DISPLAY are unset). To run the client without" >&2
  echo "one, start it under a virtual X server: xvfb-run -a scripts/start.sh" >&2
fi
exec ./build/ritmolenta
