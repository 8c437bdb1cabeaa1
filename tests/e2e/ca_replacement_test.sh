#!/usr/bin/env bash
# The sandbox keeps trusting its test CA when the host's CA bundle is replaced while a run goes
# on, as a Debian package trigger does it: a new file renamed over the old one.
#
#   ca_replacement_test.sh
#
# An outer mount namespace plays the host, with a copy of /etc/ssl/certs of its own, so the
# machine's bundle is never touched. Inside it the sandbox runs a TLS server with its test
# certificate and checks it through the system bundle before and after the host replaced it.
set -euo pipefail

self="$(readlink -f "${BASH_SOURCE[0]}")"
here="$(dirname "$self")"

if [[ "${RITMO_CA_TEST_STAGE:-}" != host ]]; then
    RITMO_CA_TEST_STAGE=host exec unshare --map-root-user --mount -- "$BASH" "$self" "$@"
fi

bundle=/etc/ssl/certs/ca-certificates.crt
certs="$(mktemp -d)"
flags="$(mktemp -d -p "$PWD")"
trap 'rm -rf "$certs" "$flags"' EXIT
cp -a /etc/ssl/certs/. "$certs/"
mount --bind "$certs" /etc/ssl/certs

cat >"$flags/inside.sh" <<'INNER'
set -u
flags="$1"
openssl s_server -accept 443 -cert "$RITMO_E2E_CERT" -key "$RITMO_E2E_KEY" -www -quiet \
    </dev/null >/dev/null 2>&1 &
check() {
    for _ in $(seq 50); do
        if openssl s_client -connect 127.0.0.1:443 -servername app.ritmolenta.ru \
            -verify_return_error -verify_hostname app.ritmolenta.ru \
            -CAfile /etc/ssl/certs/ca-certificates.crt </dev/null >"$flags/s_client.log" 2>&1; then
            return 0
        fi
        grep -q 'verify error' "$flags/s_client.log" && return 1
        sleep 0.1
    done
    return 1
}
check || { echo "FAIL: the test CA is not trusted at the start"; cat "$flags/s_client.log"; exit 1; }
touch "$flags/ready"
for _ in $(seq 300); do [[ -e "$flags/replaced" ]] && break; sleep 0.1; done
[[ -e "$flags/replaced" ]] || { echo "FAIL: the host never replaced its bundle"; exit 1; }
if ! check; then
    echo "FAIL: the sandbox lost its test CA when the host replaced its bundle:"
    grep -i 'verify' "$flags/s_client.log"
    exit 1
fi
echo "ok: the test CA is still trusted after the host replaced its bundle"
INNER

"$BASH" "$here/sandbox.sh" "$BASH" "$flags/inside.sh" "$flags" &
sandbox=$!
for _ in $(seq 600); do
    [[ -e "$flags/ready" ]] && break
    kill -0 "$sandbox" 2>/dev/null || break
    sleep 0.1
done
if [[ -e "$flags/ready" ]]; then
    # What update-ca-certificates does: the new bundle is written beside the old and renamed
    # over it.
    cp "$bundle" "$bundle.new"
    mv "$bundle.new" "$bundle"
    touch "$flags/replaced"
fi
wait "$sandbox"
