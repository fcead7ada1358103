#!/usr/bin/env bash
# Builds the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (its own build folder, -O0: the sanitized build compiles in little more
# than half the time of -O1 and the tests stay short; no benchmarks) and runs every test; any report
# fails the run. Warnings stay warnings here: the compiler's flow analysis
# under the sanitizers warns falsely inside the standard library (the normal
# build keeps them errors).
# Leaks and memory errors end the test with an error, and undefined
# behaviour aborts instead of going on.
# Usage: scripts/asan.sh [build folder]   (default: build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-asan}
jobs=${TOVARIN_JOBS:-$(nproc)}
flags="-O0 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_CXX_FLAGS_SANITIZE="$flags" -DCMAKE_C_FLAGS_SANITIZE="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="-fsanitize=address,undefined" \
  -DTOVARIN_WERROR=OFF -DTOVARIN_BUILD_TESTS=ON -DTOVARIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 900
