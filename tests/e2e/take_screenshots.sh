#!/usr/bin/env bash
# Takes the README's pictures again: the loader window, and the player window showing the test
# suite's stand-in player page, each under Xvfb in the end-to-end sandbox.
#
#   tests/e2e/take_screenshots.sh BUILD_DIR
#
# Writes docs/screenshots/loader.png and docs/screenshots/player.png.
set -euo pipefail

if [[ $# -ne 1 ]]; then
    echo "usage: tests/e2e/take_screenshots.sh BUILD_DIR" >&2
    exit 2
fi
build="$1"
repo="$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../.." && pwd)"
out="$repo/docs/screenshots"

cmake --build "$build" --target e2e_tests
mkdir -p "$out"
rm -f "$out/loader.png" "$out/player.png"
# The test writes the pictures only when this names a directory; otherwise it skips itself.
RITMO_E2E_README_SCREENSHOTS="$out" \
    ctest --test-dir "$build" -R '^LoaderController\.readme_screenshots$' --output-on-failure

for picture in loader player; do
    [[ -s "$out/$picture.png" ]] || { echo "take_screenshots.sh: $out/$picture.png was not written" >&2; exit 1; }
done
echo "wrote $out/loader.png and $out/player.png"
