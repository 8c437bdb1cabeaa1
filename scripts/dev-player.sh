#!/usr/bin/env bash
# Runs a development build of the client against a player page on this machine.
#
#   scripts/dev-player.sh [--host HOST] [--port PORT] PAGE_DIR
#
# Builds the development client in build-dev/ with HOST (default player.ritmolenta.test) and
# PORT (default 8443) as its player address, makes a local CA and a certificate for HOST once
# (kept in build-dev/local-https/), serves PAGE_DIR over HTTPS at https://HOST:PORT/webplayer/
# and starts the client; stopping the client stops the server.
#
# Everything is checked before anything is built. What needs root (packages, trusting the CA,
# mapping HOST to 127.0.0.1) is printed as one list to run once as root; as root the script
# runs it itself. docs/player-integration.md describes the workflow and how to undo the steps.
set -euo pipefail

usage() {
  echo "usage: scripts/dev-player.sh [--host HOST] [--port PORT] PAGE_DIR" >&2
  exit 2
}

host=player.ritmolenta.test
port=8443
while [ $# -gt 0 ]; do
  case "$1" in
    --host) [ $# -ge 2 ] || usage; host=$2; shift 2 ;;
    --port) [ $# -ge 2 ] || usage; port=$2; shift 2 ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] || usage
[ -f "$1/index.html" ] || { echo "dev-player.sh: $1 has no index.html" >&2; exit 2; }
page_dir=$(cd "$1" && pwd)
case "$host" in
  *[!a-z0-9.-]* | "" | .* | *.) echo "dev-player.sh: '$host' is not a host name" >&2; exit 2 ;;
esac
case "$port" in
  "" | *[!0-9]* | 0*) echo "dev-player.sh: '$port' is not a port number" >&2; exit 2 ;;
esac
[ "$port" -le 65535 ] || { echo "dev-player.sh: '$port' is not a port number" >&2; exit 2; }

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-dev
tls=$build/local-https
authority=$host
[ "$port" = 443 ] || authority=$host:$port

problems=() # what this user can mend
todo=()     # what only root can do, in order

# The packages: setup.sh names what is missing without installing it.
missing=$(bash "$repo/scripts/setup.sh" --run --missing)
[ -z "$missing" ] || todo+=("apt-get update && apt-get install -y --no-install-recommends $(echo $missing)")

for tool in openssl python3 getent; do
  command -v "$tool" >/dev/null 2>&1 || case " $missing " in
    *" $tool "*) ;;
    *) problems+=("$tool is not installed") ;;
  esac
done
[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] ||
  problems+=("no display (DISPLAY and WAYLAND_DISPLAY are unset); on a machine without one run: xvfb-run -a $0 ...")
mkdir -p "$tls" 2>/dev/null || problems+=("cannot write $build")
if [ "$port" -lt 1024 ] && [ "$(id -u)" -ne 0 ]; then
  problems+=("port $port needs root; leave --port out for 8443")
elif command -v python3 >/dev/null 2>&1 &&
     ! python3 -c 'import socket,sys; s=socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1])))' "$port" 2>/dev/null; then
  problems+=("port $port on 127.0.0.1 is taken; choose another with --port")
fi
if [ ${#problems[@]} -gt 0 ]; then
  echo "dev-player.sh: cannot start:" >&2
  printf '  - %s\n' "${problems[@]}" >&2
  [ ${#todo[@]} -eq 0 ] || { echo "and, as root:" >&2; printf '  %s\n' "${todo[@]}" >&2; }
  exit 1
fi

# Each checkout of each user has a CA of its own: its trusted file is named for both, so a
# second clone trusts its own CA beside the first one's instead of replacing it.
checkout_id=$(printf '%s' "$repo" | sha256sum | cut -c1-12)
user=$(id -un)

# The CA is made once, so it has to be trusted only once; the server certificate follows the host.
quietly() {
  "$@" >"$tls/openssl.log" 2>&1 || { cat "$tls/openssl.log" >&2; exit 1; }
}
if [ ! -f "$tls/ca.crt" ]; then
  quietly openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 825 \
    -subj "/CN=Ritmolenta local development CA $user $checkout_id" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
  chmod 600 "$tls/ca.key"
fi
if [ ! -f "$tls/$host.crt" ]; then
  quietly openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/$host.key" -out "$tls/$host.csr" -subj "/CN=$host"
  printf '%s\n' "subjectAltName=DNS:$host" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$tls/$host.ext"
  quietly openssl x509 -req -in "$tls/$host.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -out "$tls/$host.crt" -days 825 -extfile "$tls/$host.ext"
fi

# WebKitGTK verifies certificates against the system's bundle, which update-ca-certificates
# builds from the certificates in /usr/local/share/ca-certificates among others.
bundle=/etc/ssl/certs/ca-certificates.crt
anchor=/usr/local/share/ca-certificates/ritmolenta-dev-$user-$checkout_id.crt
trusted() { openssl verify -CAfile "$bundle" "$tls/$host.crt" >/dev/null 2>&1; }
mapped() { getent ahostsv4 "$host" | grep -q '^127\.0\.0\.1 '; }

trusted || todo+=("install -m 644 '$tls/ca.crt' $anchor && update-ca-certificates")
mapped || todo+=("echo '127.0.0.1 $host' >> /etc/hosts")
if [ ${#todo[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "dev-player.sh: these steps need root; run them once as root, then this command again:" >&2
    printf '  %s\n' "${todo[@]}" >&2
    exit 1
  fi
  for step in "${todo[@]}"; do
    echo "dev-player.sh: $step"
    sh -c "$step" >/dev/null
  done
  trusted || { echo "dev-player.sh: the certificate is still not trusted" >&2; exit 1; }
  mapped || { echo "dev-player.sh: $host still does not resolve to 127.0.0.1" >&2; exit 1; }
fi

echo "dev-player.sh: building the development client in $build (log: $build/build.log)"
bash "$repo/scripts/build.sh" "$build" -DRITMO_SERVICE_HOST="$host" \
  -DRITMO_SERVICE_PORT="$([ "$port" = 443 ] || echo "$port")" -DRITMO_DEVELOPMENT=ON \
  -DRITMO_TESTS=OFF -DRITMO_BENCH=OFF >"$build/build.log" 2>&1 ||
  { tail -n 40 "$build/build.log" >&2; exit 1; }

# The page is served at /webplayer/, as the service serves the player; nothing is cached, so a
# reload shows the files as they are now.
python3 - "$page_dir" "$tls/$host.crt" "$tls/$host.key" "$authority" "$port" \
  >"$build/server.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys

page_dir, cert, key, authority, port = sys.argv[1:6]

class Handler(http.server.SimpleHTTPRequestHandler):
    def translate_path(self, path):
        path = path.split('?', 1)[0].split('#', 1)[0]
        if path == '/webplayer':
            path = '/webplayer/'
        if not path.startswith('/webplayer/'):
            return '/nonexistent'
        return super().translate_path(path[len('/webplayer'):])

    def end_headers(self):
        self.send_header('Cache-Control', 'no-store')
        super().end_headers()

try:
    server = http.server.ThreadingHTTPServer(('127.0.0.1', int(port)),
                                             functools.partial(Handler, directory=page_dir))
except OSError as e:
    sys.exit('cannot listen on 127.0.0.1:%s: %s' % (port, e.strerror))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print('serving', page_dir, 'at https://%s/webplayer/' % authority, flush=True)
server.serve_forever()
PY
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT

# The client's first check comes about 100 ms after it starts; wait until the server listens.
for _ in $(seq 100); do
  grep -q '^serving ' "$build/server.log" && break
  if ! kill -0 "$server" 2>/dev/null; then
    echo "dev-player.sh: the page server did not start: $(tail -n 1 "$build/server.log")" >&2
    exit 1
  fi
  sleep 0.1
done
echo "dev-player.sh: serving $page_dir at https://$authority/webplayer/ (log: $build/server.log)"
echo "dev-player.sh: starting $build/ritmolenta; close its window to stop both"
echo "dev-player.sh: F5 or Ctrl+R reloads the page, Ctrl+Shift+I opens the inspector"
status=0
"$build/ritmolenta" || status=$?
exit "$status"
