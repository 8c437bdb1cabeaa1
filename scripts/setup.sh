#!/usr/bin/env bash
# Installs the Debian packages the client needs.
#
#   scripts/setup.sh          what building, running and testing the client need
#   scripts/setup.sh --run    only what building and running it (and building its package) need
#   ... --missing              names what is missing, one package a line, and installs nothing
#
# As root it installs what is missing; as anyone else it prints the apt-get command to run.
set -euo pipefail

# Building the client, running it, and building its Debian package.
build_and_run=(
  build-essential cmake pkg-config ninja-build
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev libsoup-3.0-dev libegl-dev
  libbrotli-dev nlohmann-json3-dev libpcre2-dev
  libxss-dev
  libpulse-dev
  ca-certificates
  xvfb xauth dbus-x11
  dpkg-dev file
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav gstreamer1.0-pulseaudio
)

# The tests, the fuzz targets, the sanitizer build, the package checks, the TypeScript check of
# the page developers' declarations, the icon tool and the formatter.
test_and_fuzz=(
  git libgtest-dev googletest libgmock-dev
  libx11-dev libxtst-dev libgdk-pixbuf-2.0-dev
  x11-utils xdotool x11-apps imagemagick xclip
  dbus libglib2.0-bin at-spi2-core gir1.2-atspi-2.0 python3-gi
  openssl iproute2 util-linux python3
  clang libclang-rt-14-dev valgrind clang-format
  desktop-file-utils appstream lintian librsvg2-bin icnsutils node-typescript
  gstreamer1.0-plugins-bad gstreamer1.0-tools pulseaudio pulseaudio-utils
  # The GTK 4 backend on WebKitGTK 6.0, built and tried beside the packaged GTK 3 client.
  libwebkitgtk-6.0-dev libgtk-4-dev
  # The desktop's own services, run in the end-to-end sandbox where a test asks for them.
  xdg-desktop-portal xdg-desktop-portal-gtk notification-daemon playerctl weston openbox
  gir1.2-gstreamer-1.0  # bench/paused_sink_start.py
  # The benchmarks' kiosk browser, run beside the client as a shop's alternative.
  chromium
)

case "${1:-}" in
  "" | --missing) packages=("${build_and_run[@]}" "${test_and_fuzz[@]}") ;;
  --run) packages=("${build_and_run[@]}") ;;
  *) echo "usage: scripts/setup.sh [--run] [--missing]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# bench/soak.sh fetches the live stream's player, hls.js, with npm. A machine whose Node.js does
# not come from Debian has its own npm, and Debian's conflicts with that Node.js, so Debian's is
# asked for only where no npm is on the PATH.
if [ "${packages[*]}" != "${build_and_run[*]}" ] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi
# --missing only names what is missing, one package a line, and installs nothing.
if [ "${1:-}" = --missing ] || [ "${2:-}" = --missing ]; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Some packages are missing. As root, run:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
