#!/usr/bin/env bash
# Sets up and builds everything, starts the bundled test streamer on loopback
# with a synthetic desktop, and opens fielddesk on it with a launch URL.
# Closing the client's window ends both. Extra arguments go to the client
# (instead of the launch URL when one is given).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build fielddesk fielddesk-test-streamer

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it under a virtual X server instead:"
  echo "  xvfb-run -a -s '-screen 0 1920x1080x24' scripts/demo.sh"
  exit 1
fi

code=${FIELDDESK_DEMO_CODE:-fielddesk}
# The demo streamer speaks TLS with a certificate of its own, made once and
# kept, so that the client pins it on the first session and meets the same
# one every time after.
certdir=build/demo-streamer
if [ ! -f "$certdir/cert.pem" ] || [ ! -f "$certdir/key.pem" ]; then
  mkdir -p "$certdir"
  ( umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
      -subj "/CN=fielddesk demo streamer" -keyout "$certdir/key.pem" -out "$certdir/cert.pem" 2>/dev/null )
fi
portfile=$(mktemp)
build/tools/streamer/fielddesk-test-streamer --port 0 --size 1280x720 --fps 30 \
  --tls --cert "$certdir/cert.pem" --key "$certdir/key.pem" \
  --security-code "$code" >"$portfile" 2>/tmp/fielddesk-demo-streamer.log &
streamer=$!
trap 'kill "$streamer" 2>/dev/null || true; rm -f "$portfile"' EXIT

for _ in $(seq 1 100); do
  port=$(head -n 1 "$portfile" | tr -dc '0-9')
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "${port:-}" ]; then
  echo "the test streamer did not start; see /tmp/fielddesk-demo-streamer.log" >&2
  exit 1
fi
echo "test streamer on 127.0.0.1:$port (log: /tmp/fielddesk-demo-streamer.log)"

if [ $# -gt 0 ]; then
  build/src/app/fielddesk "$@"
else
  build/src/app/fielddesk "fielddesk://com.quenlo.remote?ip=127.0.0.1&port=$port&securitycode=$code&name=Demo%20desktop"
fi
