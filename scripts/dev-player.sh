#!/usr/bin/env bash
# Runs a development build of the client against a player page on this machine.
#
#   scripts/dev-player.sh [--host HOST] PAGE_DIR
#
# Builds the client in build-dev/ with HOST (default player.ritmolenta.test) as its service
# host, makes a local CA and a certificate for HOST once (kept in build-dev/local-https/),
# serves PAGE_DIR over HTTPS at https://HOST/webplayer/ and starts the client; stopping the
# client stops the server. Trusting the CA and mapping HOST to 127.0.0.1 change the system and
# need root: as root the script does both, otherwise it prints the commands and stops.
# docs/player-integration.md describes the workflow and how to undo those two changes.
set -euo pipefail

usage() {
  echo "usage: scripts/dev-player.sh [--host HOST] PAGE_DIR" >&2
  exit 2
}

host=player.ritmolenta.test
while [ $# -gt 0 ]; do
  case "$1" in
    --host) [ $# -ge 2 ] || usage; host=$2; shift 2 ;;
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

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$repo/build-dev
tls=$build/local-https
mkdir -p "$tls"

# The CA is made once, so it has to be trusted only once; the server certificate follows the host.
if [ ! -f "$tls/ca.crt" ]; then
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/ca.key" -out "$tls/ca.crt" -days 825 \
    -subj "/CN=Ritmolenta local development CA ($(hostname))" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  chmod 600 "$tls/ca.key"
fi
if [ ! -f "$tls/$host.crt" ]; then
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$tls/$host.key" -out "$tls/$host.csr" -subj "/CN=$host" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:$host" "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$tls/$host.ext"
  openssl x509 -req -in "$tls/$host.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" \
    -CAcreateserial -out "$tls/$host.crt" -days 825 -extfile "$tls/$host.ext" 2>/dev/null
fi

# WebKitGTK verifies certificates against the system's bundle, which update-ca-certificates
# builds from the certificates in /usr/local/share/ca-certificates among others.
bundle=/etc/ssl/certs/ca-certificates.crt
anchor=/usr/local/share/ca-certificates/ritmolenta-local-dev.crt
trusted() { openssl verify -CAfile "$bundle" "$tls/$host.crt" >/dev/null 2>&1; }
mapped() { getent ahostsv4 "$host" | grep -q '^127\.0\.0\.1 '; }

todo=()
trusted || todo+=("install -m 644 '$tls/ca.crt' $anchor && update-ca-certificates")
mapped || todo+=("echo '127.0.0.1 $host' >> /etc/hosts")
if [ ${#todo[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "dev-player.sh: the local CA must be trusted and $host mapped to 127.0.0.1. As root, run:" >&2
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

bash "$repo/scripts/build.sh" "$build" -DRITMO_SERVICE_HOST="$host" -DRITMO_DEVELOPMENT=ON -DRITMO_TESTS=OFF \
  -DRITMO_BENCH=OFF >"$build/build.log" 2>&1 || { tail -n 40 "$build/build.log" >&2; exit 1; }

# The page is served at /webplayer/, as the service serves the player; nothing is cached, so a
# reload shows the files as they are now.
python3 - "$page_dir" "$tls/$host.crt" "$tls/$host.key" "$host" >"$build/server.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys

page_dir, cert, key, host = sys.argv[1:5]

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

server = http.server.ThreadingHTTPServer(('127.0.0.1', 443), functools.partial(Handler, directory=page_dir))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print('serving', page_dir, 'at https://%s/webplayer/' % host, flush=True)
server.serve_forever()
PY
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT

# The client's first check comes about 100 ms after it starts; wait until the server listens.
for _ in $(seq 100); do
  grep -q '^serving ' "$build/server.log" && break
  if ! kill -0 "$server" 2>/dev/null; then
    cat "$build/server.log" >&2
    echo "dev-player.sh: the page server did not start. Port 443 needs root, or as root once:" >&2
    echo "  sysctl -w net.ipv4.ip_unprivileged_port_start=443" >&2
    exit 1
  fi
  sleep 0.1
done
echo "dev-player.sh: serving $page_dir at https://$host/webplayer/ (log: $build/server.log)"
echo "dev-player.sh: starting $build/ritmolenta; close its window to stop both"
status=0
"$build/ritmolenta" || status=$?
exit "$status"
