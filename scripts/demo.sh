#!/usr/bin/env bash
# Sets up, builds and starts the client on the current display.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build fielddesk

if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display. Run it under a virtual X server instead:"
  echo "  xvfb-run -a -s '-screen 0 1920x1080x24' scripts/demo.sh"
  exit 1
fi
exec build/src/app/fielddesk "$@"
