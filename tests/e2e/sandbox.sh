#!/usr/bin/env bash
# Runs one command in a private world: its own network, /tmp, X display and session bus.
#
#   sandbox.sh [--service-host HOST] [--host HOST]... COMMAND [ARG]...
#
# The service host and every --host are mapped to 127.0.0.1 and named in one server certificate,
# signed by a CA made for this run alone and trusted through the system bundle. The command gets
# DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME, XDG_RUNTIME_DIR and the RITMO_E2E_* variables below.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"

if [[ "${RITMO_E2E_SANDBOX_STAGE:-}" != inner ]]; then
    command -v unshare >/dev/null || { echo "sandbox.sh: unshare (util-linux) is missing" >&2; exit 2; }
    # A private PID namespace ties every process of the run to this one: when it ends, the
    # kernel ends the rest, and --kill-child ends it when ctest kills the outer process.
    RITMO_E2E_SANDBOX_STAGE=inner exec unshare --map-root-user --mount --net --pid --fork \
        --kill-child --mount-proc -- "$BASH" "$self" "$@"
fi
unset RITMO_E2E_SANDBOX_STAGE

service_host=app.ritmolenta.ru
extra_hosts=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --service-host) service_host="$2"; shift 2 ;;
        --host) extra_hosts+=("$2"); shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done
if [[ $# -eq 0 ]]; then
    echo "usage: sandbox.sh [--service-host HOST] [--host HOST]... COMMAND [ARG]..." >&2
    exit 2
fi

command_path="$(command -v "$1" || true)"
if [[ -z "$command_path" ]]; then
    echo "sandbox.sh: command not found: $1" >&2
    exit 2
fi

# /tmp is about to be covered by a fresh tmpfs. A clone or build tree that lives under /tmp (the
# command's, this script's, the working directory) is held open here and bound back in at the
# same path afterwards, so the run finds it where it was. Its top directory below /tmp is what
# comes back; the sandbox's own files go into a directory no such tree can be.
kept_dirs=()
keep_fds=()
for path in "$(readlink -f "$command_path")" "$self" "$(pwd -P)"; do
    [[ "$path" == /tmp/?* ]] || continue
    rest="${path#/tmp/}"
    top="/tmp/${rest%%/*}"
    [[ -d "$top" ]] || continue
    already=no
    for d in "${kept_dirs[@]}"; do [[ "$d" == "$top" ]] && already=yes; done
    [[ $already == yes ]] && continue
    exec {fd}<"$top"
    kept_dirs+=("$top")
    keep_fds+=("$fd")
done

hosts=("$service_host" "sub.$service_host" "$service_host.evil.example" "${service_host}evil.example"
       evil.example xn--80akhbyknj4f.example "${extra_hosts[@]}")

# Two loopback addresses: with only 127.0.0.1, glibc's AI_ADDRCONFIG check (which GLib's resolver
# uses per address family) finds no usable IPv4 address and WebKit fails to resolve any host.
ip link set lo up
ip addr add 127.0.0.2/8 dev lo

mount -t tmpfs -o mode=1777 tmpfs /tmp
for i in "${!kept_dirs[@]}"; do
    mkdir -p "${kept_dirs[$i]}"
    # Without canonicalising, mount hands the descriptor's link to the kernel, which follows it
    # to the directory that was open before the tmpfs came; the path now names the empty one.
    mount --no-canonicalize --rbind "/proc/self/fd/${keep_fds[$i]}" "${kept_dirs[$i]}"
    eval "exec ${keep_fds[$i]}<&-"
done
work="$(mktemp -d /tmp/ritmo-sandbox.XXXXXX)"
chmod 700 "$work"
mkdir -m 700 "$work/home" "$work/runtime"

xvfb_pid=
cleanup() {
    local status=$?
    # As the namespace's first process, end everything the command left behind (session bus
    # helpers, the accessibility bus) before the display goes, so none of them complains.
    if [[ $$ -eq 1 ]]; then
        kill -KILL -1 2>/dev/null || true
    fi
    if [[ -n "$xvfb_pid" ]]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

# The test CA and one server certificate for every test host; P-256 keys are quick to make.
{
    openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$work/ca.key" -out "$work/ca.crt" -days 2 -subj "/CN=Ritmolenta end-to-end test CA" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=$service_host"
    san="IP:127.0.0.1"
    for h in "${hosts[@]}"; do san+=",DNS:$h"; done
    printf '%s\n' "subjectAltName=$san" "basicConstraints=critical,CA:FALSE" \
        "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" > "$work/server.ext"
    openssl x509 -req -in "$work/server.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" \
        -CAcreateserial -out "$work/server.crt" -days 2 -extfile "$work/server.ext"
} >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 2; }

{
    echo "127.0.0.1 localhost"
    echo "::1 localhost"
    for h in "${hosts[@]}"; do echo "127.0.0.1 $h"; done
} > "$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# The trusted CAs are a private copy of the system's folder with the test CA added, bound over the
# folder. A bind over the bundle file alone would not last: the host replaces the bundle by
# renaming a new file over it (update-ca-certificates, in a package trigger), and the kernel
# then drops every other namespace's mount on the old file, so the run would go on without its
# test CA. The host's renames inside its own folder never reach this copy.
system_certs=/etc/ssl/certs
system_bundle="$system_certs/ca-certificates.crt"
[[ -f "$system_bundle" ]] || { echo "sandbox.sh: $system_bundle is missing (ca-certificates)" >&2; exit 2; }
mkdir "$work/certs"
cp -a "$system_certs/." "$work/certs/"
rm -f "$work/certs/ca-certificates.crt"
cat "$system_bundle" "$work/ca.crt" > "$work/certs/ca-certificates.crt"
mount --bind "$work/certs" "$system_certs"

# Xvfb compiles its keymap into a fixed directory shared by every server on the machine, and
# servers starting side by side overwrite each other's file there; a private one avoids that.
if [[ -d /var/lib/xkb ]]; then
    mount -t tmpfs -o mode=755 tmpfs /var/lib/xkb
fi

# Xvfb picks a free display itself and writes its number to the pipe once it accepts clients.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$work/displayfd" >"$work/xvfb.log" 2>&1 </dev/null &
xvfb_pid=$!
display=
read -r -t 30 display < "$work/displayfd" || true
if [[ -z "$display" ]]; then
    echo "sandbox.sh: Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    exit 2
fi

export DISPLAY=":$display"
export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
export RITMO_E2E_SANDBOX=1
export RITMO_E2E_CERT="$work/server.crt"
export RITMO_E2E_KEY="$work/server.key"
export RITMO_E2E_CA="$work/ca.crt"
export RITMO_E2E_HOSTS="${hosts[*]}"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XAUTHORITY

# A Wayland run (RITMO_E2E_WAYLAND=1): weston runs on the X display with its x11 backend, which
# gives it a seat, and the clients the tests start get WAYLAND_DISPLAY and no DISPLAY (see
# client_environment). The tests see the client's windows through weston's debug protocol
# (weston-debug, support/compositor_scene.h) and reach them with input sent to weston's X
# window; the output is shorter than the screen, so that the pointer can leave it.
if [[ "${RITMO_E2E_WAYLAND:-}" == 1 ]]; then
    command -v weston >/dev/null || { echo "sandbox.sh: a Wayland run needs weston" >&2; exit 2; }
    weston --backend=x11-backend.so --socket=wayland-e2e --idle-time=0 --width=1280 \
        --height=1000 --no-config --debug >"$work/weston.log" 2>&1 </dev/null &
    for _ in $(seq 300); do
        [[ -S "$XDG_RUNTIME_DIR/wayland-e2e" ]] && break
        sleep 0.1
    done
    if [[ ! -S "$XDG_RUNTIME_DIR/wayland-e2e" ]]; then
        echo "sandbox.sh: weston did not start:" >&2
        cat "$work/weston.log" >&2
        exit 2
    fi
    export WAYLAND_DISPLAY=wayland-e2e
fi

# The session bus starts only the services that the run or a test offers it, never whatever the
# host has installed: its one service folder is the sandbox's own. Every desktop session has an
# accessibility bus, so that one is always offered; support/desktop_session.h offers the rest.
services="$work/dbus-services"
mkdir -m 700 "$services"
cat > "$work/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <servicedir>$services</servicedir>
</busconfig>
EOF
if [[ -f /usr/share/dbus-1/services/org.a11y.Bus.service ]]; then
    cp /usr/share/dbus-1/services/org.a11y.Bus.service "$services/"
fi
export RITMO_E2E_DBUS_SERVICES="$services"

# Not exec: the trap has to stop Xvfb once the command is done.
status=0
dbus-run-session --config-file="$work/session-bus.conf" -- "$@" || status=$?
exit "$status"
