#!/usr/bin/env bash
# Builds the Debian package, installs it into a throwaway copy of this system and checks that
# what got installed validates and starts. The real system is never written to.
#
# Usage: installed_package_test.sh BUILD_DIR
#
# The copy is an overlay of / whose upper layer is a tmpfs, mounted in a private mount
# namespace (with its own network and process tree) and entered with chroot; when the script
# ends, the namespace goes and the copy with it. Installing as dpkg does needs real root: a
# user namespace maps no owner but the caller's, and dpkg cannot hand files to root there.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
here="$(dirname "$self")"

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

if [ "${RITMO_PACKAGE_STAGE:-}" = "" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        # The package itself can still be built and checked; only installing it needs root.
        "$BASH" "$here/check_package.sh" "$1"
        echo "SKIPPED: installing the package into an overlay of the system needs root"
        exit 0
    fi
    for tool in unshare chroot mount; do
        command -v "$tool" >/dev/null || { echo "$0: $tool is missing" >&2; exit 2; }
    done
    build_dir="$(cd "$1" && pwd)"
    # An empty directory to mount the copy on; only the namespace ever mounts anything there,
    # so removing it afterwards leaves the system as it was.
    scratch="$(mktemp -d)"
    trap 'rmdir "$scratch"' EXIT
    status=0
    RITMO_PACKAGE_STAGE=namespace RITMO_PACKAGE_SCRATCH="$scratch" \
        unshare --mount --propagation private --net --pid --fork --kill-child --mount-proc -- \
        "$BASH" "$self" "$build_dir" || status=$?
    exit "$status"
fi

build_dir="$1"
scratch="$RITMO_PACKAGE_SCRATCH"

if [ "$RITMO_PACKAGE_STAGE" = namespace ]; then
    mount -t tmpfs -o mode=700 tmpfs "$scratch"
    mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
    if ! mount -t overlay overlay \
        -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"; then
        echo "$0: cannot mount an overlay of /" >&2
        exit 1
    fi
    root="$scratch/root"
    # An overlay of / holds the root filesystem alone: the kernel's filesystems and any tree
    # the test needs that lives on another filesystem come in as bind mounts, and writes to
    # such a tree do reach it.
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t proc proc "$root/proc"
    for tree in "$build_dir" "$(cd "$here/../.." && pwd)"; do
        mount_point="$(findmnt -n -o TARGET --target "$tree")"
        if [ "$mount_point" != / ]; then
            mkdir -p "$root$mount_point"
            mount --rbind "$mount_point" "$root$mount_point"
        fi
    done
    RITMO_PACKAGE_STAGE=copy exec chroot "$root" "$BASH" "$self" "$build_dir"
fi

# From here on the script runs inside the copy, as root.
export DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8

"$BASH" "$here/check_package.sh" "$build_dir" --install

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The installed client starts as a desktop would start it, by the name in its entry: its
# loader window appears, with the class the entry names. Nothing here answers for the service
# host, so the client stays at its loader.
installed="$(command -v ritmolenta || true)"
[ "$installed" = /usr/bin/ritmolenta ] || fail "ritmolenta on PATH is '$installed', not /usr/bin/ritmolenta"

work="$(mktemp -d)"
mkdir -m 700 "$work/home" "$work/runtime"
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$work/displayfd" >"$work/xvfb.log" 2>&1 </dev/null &
display=
read -r -t 30 display <"$work/displayfd" || true
if [ -z "$display" ]; then
    cat "$work/xvfb.log" >&2
    echo "$0: Xvfb did not start" >&2
    exit 1
fi

cat >"$work/start.sh" <<'EOF'
#!/usr/bin/env bash
# Inside the session: starts the client and waits, with a generous guard, for its loader.
set -u
ritmolenta >"$1/client.log" 2>&1 &
client=$!
for _ in $(seq 600); do
    window="$(xdotool search --onlyvisible --classname '^ru\.ritmolenta\.player$' 2>/dev/null | head -n 1)"
    if [ -n "$window" ]; then
        echo "window: $(xdotool getwindowname "$window")"
        xprop -id "$window" WM_CLASS
        exit 0
    fi
    if ! kill -0 "$client" 2>/dev/null; then
        echo "the client ended without showing a window:" >&2
        cat "$1/client.log" >&2
        exit 1
    fi
    sleep 0.1
done
echo "no window of the client appeared within a minute:" >&2
cat "$1/client.log" >&2
exit 1
EOF
seen="$(env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 DISPLAY=":$display" \
    HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" \
    dbus-run-session -- "$BASH" "$work/start.sh" "$work" 2>&1)" || fail "the installed client did not start: $seen"
echo "$seen"
case "$seen" in
*"window: Ритмолента"*) echo "ok: installed client shows its loader window" ;;
*) fail "the installed client's first window is not the loader titled Ритмолента" ;;
esac
case "$seen" in
*'WM_CLASS(STRING) = "ru.ritmolenta.player"'*) echo "ok: its window class matches StartupWMClass" ;;
*) fail "the window class does not match the desktop entry's StartupWMClass" ;;
esac

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) of the installed client failed" >&2
    exit 1
fi
echo "installed package checks passed"
