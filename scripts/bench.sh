#!/usr/bin/env bash
# Builds the benchmarks in build-bench (Release, no tests) and runs every one.
# Each prints "name: value unit" lines; ratios compare with a reference
# measured in the same run. Usage: scripts/bench.sh [repetitions]
# render_bench draws in a window: without a display a private Xvfb
# (1920x1200, Mesa's software OpenGL) is started for the run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
jobs=${FIELDDESK_JOBS:-2}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DFIELDDESK_BENCH=ON -DFIELDDESK_TESTS=OFF -DFIELDDESK_FUZZ=OFF >/dev/null
ninja -C "$build" -j"$jobs" fielddesk_benchmarks

if [ -z "${DISPLAY:-}" ]; then
  source "$here/scripts/lib/xvfb.sh"
  start_xvfb
  trap stop_xvfb EXIT
fi

status=0
for bench in "$build"/bench/*_bench; do
  [ -x "$bench" ] || continue
  echo "== $(basename "$bench")"
  "$bench" "$@" || status=1
done
exit $status
