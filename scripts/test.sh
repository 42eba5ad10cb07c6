#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds fielddesk twice (gcc, then clang
# with AddressSanitizer + UndefinedBehaviorSanitizer and the libFuzzer targets)
# and runs every test in both builds under a private X server. Exits non-zero
# on any failure.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

jobs=${FIELDDESK_JOBS:-$(nproc)}

scripts/setup.sh

# Tests that show windows need a display of their own; never the user's.
source scripts/lib/xvfb.sh
start_xvfb
trap stop_xvfb EXIT

echo "== build (gcc, RelWithDebInfo)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build -j"$jobs"
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2

echo "== build (clang, ASan + UBSan, fuzzers)"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DFIELDDESK_SANITIZE=ON -DFIELDDESK_FUZZ=ON -DFIELDDESK_BENCH=OFF >/dev/null
ninja -C build-asan -j"$jobs"
echo "== tests under the sanitizers (fuzz targets run briefly)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2

echo "== all tests passed"
