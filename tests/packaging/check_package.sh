#!/usr/bin/env bash
# Builds the Debian package in a configured build directory and checks what it holds.
#
# Usage: check_package.sh BUILD_DIR [--install]
#
# Without --install the package is only built, inspected and unpacked into a temporary
# directory, and apt-get checks in a dry run that its dependencies resolve. --install, for a
# disposable machine and as root only, installs the package for real and checks the result.
set -euo pipefail

usage() {
    echo "usage: $0 BUILD_DIR [--install]" >&2
    exit 2
}

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    usage
fi
build_dir="$(cd "$1" && pwd)"
install=no
if [ $# -eq 2 ]; then
    [ "$2" = --install ] || usage
    install=yes
fi
if [ "$install" = yes ] && [ "$(id -u)" -ne 0 ]; then
    echo "check_package.sh: --install needs root" >&2
    exit 2
fi
if ! [ -f "$build_dir/CMakeCache.txt" ]; then
    echo "check_package.sh: $build_dir is not a configured build directory" >&2
    exit 2
fi

source_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
app_id=ru.ritmolenta.player
version="$(sed -n 's/^project(ritmolenta VERSION \([0-9][0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")"

# Runs one check: a description, then the command whose success it states.
failures=0
check() {
    local what="$1"
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAIL: $what" >&2
        failures=$((failures + 1))
    fi
}

cmake --build "$build_dir" --target ritmolenta
rm -f "$build_dir"/ritmolenta_*.deb
(cd "$build_dir" && cpack -G DEB)

debs=("$build_dir"/ritmolenta_*.deb)
if [ ${#debs[@]} -ne 1 ] || ! [ -f "${debs[0]}" ]; then
    echo "check_package.sh: expected one ritmolenta_*.deb in $build_dir" >&2
    exit 1
fi
deb="${debs[0]}"
dpkg-deb -I "$deb"

field() { dpkg-deb --field "$deb" "$1"; }
check "package name is ritmolenta" test "$(field Package)" = ritmolenta
check "version is the project's $version" test "$(field Version)" = "$version"
check "names a maintainer" test -n "$(field Maintainer)"
check "has a description" test -n "$(field Description)"
# The dependencies come from dpkg-shlibdeps; the toolkit and the web engine must be among them.
depends_on() {
    case ", $(field Depends)," in
    *", $1 "* | *", $1,"*) return 0 ;;
    *) return 1 ;;
    esac
}
# The toolkit and engine are those the build chose.
toolkit="$(sed -n 's/^RITMO_TOOLKIT:[A-Z]*=//p' "$build_dir/CMakeCache.txt")"
case "${toolkit:-gtk3}" in
gtk4) toolkit_libs=(libgtk-4-1 libwebkitgtk-6.0-4) ;;
*) toolkit_libs=(libgtk-3-0 libwebkit2gtk-4.1-0) ;;
esac
for lib in "${toolkit_libs[@]}" libc6 libsoup-3.0-0 gstreamer1.0-plugins-good \
    gstreamer1.0-libav gstreamer1.0-pulseaudio; do
    check "depends on $lib" depends_on "$lib"
done
# The HTTP module speaks through libsoup, which the web engine brings; libcurl is no part of it.
lacks_dependency() { ! depends_on "$1"; }
check "does not depend on libcurl4" lacks_dependency libcurl4
check "recommends a sound server" test "$(field Recommends | grep -c 'pipewire-pulse | pulseaudio')" = 1

# Debian's own checks of the package: errors fail the test, everything is shown.
if command -v lintian >/dev/null; then
    lintian_log="$(mktemp)"
    lintian --info --display-level '>=info' "$deb" >"$lintian_log" 2>&1 || true
    cat "$lintian_log"
    lintian_clean() { ! grep -q '^E: ' "$lintian_log"; }
    check "lintian reports no errors" lintian_clean
    # Built as Debian builds its packages: lintian names no hardening it finds missing
    # (bind-now, fortified functions, stack protector, relro, PIE) in any binary.
    lintian_hardened() { ! grep -q '^[IWE]: .* hardening-' "$lintian_log"; }
    check "lintian finds every binary hardened" lintian_hardened
    rm -f "$lintian_log"
else
    check "lintian is installed (scripts/setup.sh)" false
fi

unpacked="$(mktemp -d)"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"

# Width and height of a PNG, from its header; nothing when the file is missing.
png_size() {
    [ -f "$1" ] || return 0
    python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}

# A key's value in a desktop entry; nothing when the entry is missing.
entry_value() {
    [ -f "$1" ] || return 0
    sed -n "s/^$2=//p" "$1"
}

# systemd's own check of the user unit. A tree that is not installed has the program elsewhere,
# so a copy of the unit names it there; the manual page is looked up only where it is installed.
verify_unit() {
    local root="$1" unit="$2" dir status=0 man=no
    dir="$(mktemp -d)"
    mkdir -m 700 "$dir/runtime"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$dir/ritmolenta.service"
    if [ -z "$root" ] && command -v man >/dev/null; then man=yes; fi
    XDG_RUNTIME_DIR="$dir/runtime" systemd-analyze --user verify --man="$man" \
        "$dir/ritmolenta.service" || status=$?
    rm -rf "$dir"
    return "$status"
}

check_tree() {
    local root="$1" where="$2"
    local entry="$root/usr/share/applications/$app_id.desktop"
    local metainfo="$root/usr/share/metainfo/$app_id.metainfo.xml"

    check "$where: /usr/bin/ritmolenta is executable" test -x "$root/usr/bin/ritmolenta"
    # Pages get no bridge without the module WebKit loads into its web processes.
    check "$where: the bridge's web process extension is installed" \
        test -n "$(find "$root/usr/lib" -path '*/ritmolenta/web-extensions/libwsbridge.so' -type f)"

    check "$where: desktop entry validates" desktop-file-validate "$entry"

    # The unit behind `ritmolenta --autostart on`; installing it turns nothing on.
    local unit="$root/usr/lib/systemd/user/ritmolenta.service"
    check "$where: the user unit is installed" test -f "$unit"
    check "$where: the user unit verifies" verify_unit "$root" "$unit"
    check "$where: the user unit restarts a client that failed" grep -qx 'Restart=on-failure' "$unit"
    check "$where: nothing enables the user unit" \
        test -z "$(find "$root/usr/lib/systemd/user" "$root/etc/systemd/user" -path '*.wants/*' \
            -name ritmolenta.service 2>/dev/null)"
    # Desktops find the icon by this name and match the running window by its class.
    for key in Icon StartupWMClass; do
        check "$where: $key=$app_id" test "$(entry_value "$entry" "$key")" = "$app_id"
    done
    check "$where: Exec=ritmolenta" test "$(entry_value "$entry" Exec)" = ritmolenta

    check "$where: metainfo validates" appstreamcli validate --no-net "$metainfo"
    check "$where: metainfo names release $version" \
        grep -q "<release version=\"$version\"" "$metainfo"

    for size in 32x32 48x48 128x128 256x256; do
        check "$where: $size icon" \
            test "$(png_size "$root/usr/share/icons/hicolor/$size/apps/$app_id.png")" = "$size"
    done
    check "$where: scalable icon is an SVG image" \
        grep -q '<svg' "$root/usr/share/icons/hicolor/scalable/apps/$app_id.svg"
    for element in '<screenshot type="default">' '<url type="help">' '<internet>always</internet>'; do
        check "$where: metainfo has $element" grep -qF "$element" "$metainfo"
    done

    local doc="$root/usr/share/doc/ritmolenta"
    check "$where: copyright file in the machine-readable format" \
        grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/' "$doc/copyright"
    check "$where: changelog names version $version" \
        sh -c 'gzip -dc "$1" | head -n 1 | grep -qF "ritmolenta ($2)"' - "$doc/changelog.gz" "$version"
    check "$where: manual page reads" \
        sh -c 'gzip -dc "$1" | grep -q "^\.SH NAME"' - "$root/usr/share/man/man1/ritmolenta.1.gz"
}

check_tree "$unpacked" package

if [ "$install" = yes ]; then
    (cd "$build_dir" && DEBIAN_FRONTEND=noninteractive apt-get install -y "./$(basename "$deb")")
    check "dpkg lists ritmolenta as installed" \
        test "$(dpkg-query -W -f='${Status}' ritmolenta)" = "install ok installed"
    check_tree "" installed
else
    dry_run() { (cd "$build_dir" && apt-get install -s "./$(basename "$deb")" >/dev/null); }
    check "dependencies resolve (apt-get dry run)" dry_run
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package checks passed: $deb"
