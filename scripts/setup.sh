#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the client need.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build git
  libwebkit2gtk-4.1-dev libgtk-3-dev libglib2.0-dev
  libbrotli-dev brotli nlohmann-json3-dev libpcre2-dev
  libcurl4-openssl-dev libnotify-dev
  libgtest-dev googletest libgmock-dev
  libsoup-3.0-dev libx11-dev libxtst-dev libgdk-pixbuf-2.0-dev
  xvfb xauth x11-utils xdotool x11-apps imagemagick xclip
  dbus dbus-x11 libglib2.0-bin at-spi2-core gir1.2-atspi-2.0 python3-gi
  openssl ca-certificates iproute2 util-linux python3
  clang libclang-rt-14-dev valgrind
  desktop-file-utils appstream librsvg2-bin icnsutils dpkg-dev file
)

if [ "$(id -u)" -ne 0 ]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    exit 0
  fi
  echo "Some packages are missing. As root, run:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
