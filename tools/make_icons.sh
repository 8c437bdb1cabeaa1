#!/usr/bin/env bash
# Renders the application icons in shell/icons from the logo there.
#
# Needs rsvg-convert (librsvg2-bin), png2icns (icnsutils) and ImageMagick's convert. The output
# is committed; run this again only when the logo changes.
set -euo pipefail

icons_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../shell/icons" && pwd)"
logo="$icons_dir/logo.svg"

for tool in rsvg-convert png2icns convert; do
    if ! command -v "$tool" >/dev/null; then
        echo "make_icons.sh: $tool is missing; scripts/setup.sh installs it" >&2
        exit 1
    fi
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# rsvg renders every size from the vector source, so small sizes stay sharp instead of being
# scaled down from one large bitmap.
render() {
    rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png \
        --output "$2" "$logo"
}

for size in 16 24 32 48 64 128 256 512 1024; do
    render "$size" "$work/$size.png"
done

cp "$work/32.png" "$icons_dir/32x32.png"
cp "$work/48.png" "$icons_dir/48x48.png"
cp "$work/128.png" "$icons_dir/128x128.png"
cp "$work/256.png" "$icons_dir/128x128@2x.png"

# Finder and the Dock draw from 16 to 512 points; the 256, 512 and 1024 pixel images serve
# Retina screens at the larger sizes.
png2icns "$icons_dir/icon.icns" \
    "$work/16.png" "$work/32.png" "$work/128.png" "$work/256.png" "$work/512.png" \
    "$work/1024.png" >/dev/null

# Windows picks from these sizes for its shell views. Stripping the PNG text chunks keeps the
# file free of time stamps, so running this again gives the same bytes.
convert "$work/16.png" "$work/24.png" "$work/32.png" "$work/48.png" "$work/64.png" \
    "$work/128.png" "$work/256.png" -strip "$icons_dir/icon.ico"

echo "Icons written to $icons_dir"
