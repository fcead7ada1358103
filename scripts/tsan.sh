#!/usr/bin/env bash
# Builds the whole suite under ThreadSanitizer (its own build folder, -O1,
# no benchmarks) and runs every test; any report fails the run. Run it before
# landing a change to threads, channels, the hub or the server. Known false
# reports are listed, each with its reason, in scripts/tsan.supp.
# Usage: scripts/tsan.sh [build folder]   (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-tsan}
jobs=${TOVARIN_JOBS:-$(nproc)}
flags="-O1 -g1 -fno-omit-frame-pointer -fsanitize=thread"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_CXX_FLAGS_SANITIZE="$flags" -DCMAKE_C_FLAGS_SANITIZE="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="-fsanitize=thread" \
  -DTOVARIN_WERROR=OFF -DTOVARIN_BUILD_TESTS=ON -DTOVARIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=0"
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 900
