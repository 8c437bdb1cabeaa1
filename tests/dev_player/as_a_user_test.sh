#!/usr/bin/env bash
# scripts/dev-player.sh as an ordinary user would meet it, on a copy of this checkout owned by
# `nobody`: the first run checks everything and prints the steps that need root as one list
# without building anything; once those steps have run (as root, here), the second run builds
# the development client and shows the example player from port 8443.
#
#   tests/dev_player/as_a_user_test.sh SOURCE_DIR
#
# It changes nothing on the machine: it runs in a mount and network namespace of its own, where
# the hosts file and the CA folders are private copies. It needs root (for the namespace and to
# become `nobody`) and skips with status 77 without it.
set -euo pipefail
source_dir=$(cd "$1" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }

if [ "${DEV_PLAYER_TEST_INSIDE:-}" != 1 ]; then
  exec env DEV_PLAYER_TEST_INSIDE=1 unshare --mount --net --fork "$0" "$@"
fi

ip link set lo up
ip addr add 127.0.0.2/8 dev lo
work=$(mktemp -d /tmp/dev-player-test.XXXXXX)
mount -t tmpfs tmpfs "$work"
cp /etc/hosts "$work/hosts" && mount --bind "$work/hosts" /etc/hosts
cp -a /etc/ssl/certs "$work/certs" && mount --bind "$work/certs" /etc/ssl/certs
cp -a /usr/local/share/ca-certificates "$work/local-ca" &&
  mount --bind "$work/local-ca" /usr/local/share/ca-certificates

# The checkout as it is, tracked files only, owned by the user.
mkdir -p "$work/checkout" "$work/home/run"
git -C "$source_dir" ls-files -z | (cd "$source_dir" && tar --null -T - -cf -) | tar -xf - -C "$work/checkout"
chown -R nobody:nogroup "$work/checkout" "$work/home"
chmod 700 "$work/home/run"

display=:$((200 + RANDOM % 300))
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
runner=
cleanup() {
  [ -z "$runner" ] || kill -- "-$runner" 2>/dev/null || true
  kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  umount -l /etc/hosts /etc/ssl/certs /usr/local/share/ca-certificates "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done

as_user() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/home/run" \
    DISPLAY="$display" CMAKE_BUILD_PARALLEL_LEVEL=4 "$@"
}
fail() { echo "FAILED: $*"; exit 1; }

echo "== first run, as nobody"
status=0
as_user bash "$work/checkout/scripts/dev-player.sh" "$work/checkout/sdk/example-player" \
  >"$work/first.out" 2>&1 || status=$?
cat "$work/first.out"
[ "$status" -eq 1 ] || fail "the first run ended with $status, not 1"
[ ! -e "$work/checkout/build-dev/build.ninja" ] || fail "the first run built before it asked for root"
[ "$(grep -c 'need root' "$work/first.out")" -eq 1 ] || fail "not one list of root steps"
grep '^  ' "$work/first.out" | sed 's/^  //' >"$work/steps.sh"
grep -q "ca-certificates/ritmolenta-dev-nobody-[0-9a-f]*\.crt" "$work/steps.sh" ||
  fail "the CA's file is not named for the user and the checkout"
grep -q "127.0.0.1 player.ritmolenta.test" "$work/steps.sh" || fail "no hosts step"
! grep -q 'sysctl\|Traceback' "$work/first.out" || fail "a privileged port or a traceback"

echo "== the root steps"
sh "$work/steps.sh" >/dev/null 2>&1 || fail "the root steps failed"

echo "== second run, as nobody"
set -m
as_user bash "$work/checkout/scripts/dev-player.sh" "$work/checkout/sdk/example-player" \
  >"$work/second.out" 2>&1 &
runner=$!
set +m
shown=
for _ in $(seq 600); do
  if xwininfo -display "$display" -root -tree 2>/dev/null | grep 'Ритмолента | ' | grep -q ' 800x'; then
    shown=1
    break
  fi
  kill -0 "$runner" 2>/dev/null || break
  sleep 1
done
cat "$work/second.out"
[ -n "$shown" ] || fail "the example player was not shown"
grep -q 'https://player.ritmolenta.test:8443/webplayer/' "$work/second.out" ||
  fail "not served from port 8443"
ss -ltn | grep -q '127.0.0.1:8443 ' || fail "nothing listens on 8443"
echo "1 passed, 0 failed"
