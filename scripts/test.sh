#!/usr/bin/env bash
# Installs what is missing, checks the layout rules, builds everything (the
# backend, every test, the fuzz targets and the benchmarks) with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test with
# CTest. A memory error, a leak or undefined behaviour fails the test that
# caused it, as a failed assertion does.
#
# One build serves CI and the developer: -O0 compiles fastest and keeps the
# sanitized tests short; every warning is an error (at -O0 the sanitizers
# cause no false ones, cmake/Tovarin.cmake). The benchmarks are compiled
# and linked here, as one program, so they cannot rot; they are measured
# from an optimised build (README, "Layout"); scripts/run.sh builds the
# backend optimised.
#
# Usage: scripts/test.sh [ctest arguments...]   (for example -R Chat)
# TOVARIN_JOBS=N builds and tests with N jobs instead of $(nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check_layers.sh
jobs=${TOVARIN_JOBS:-$(nproc)}
dir=build-test
flags="-O0 -g1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined"
# The test programs are linked at fixed addresses (-no-pie). The sanitizers
# give every check site a record of pointers, about ten million in the largest
# program; position-independent, each would be relocated at every start, and
# every test starts its program anew (the largest took 1.8 s of CPU to start,
# 0.9 s this way).
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_CXX_FLAGS_SANITIZE="$flags" -DCMAKE_C_FLAGS_SANITIZE="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS_SANITIZE="-fsanitize=address,undefined -no-pie" \
  -DTOVARIN_WERROR=ON -DTOVARIN_BUILD_TESTS=ON -DTOVARIN_BUILD_BENCH=ON -DTOVARIN_BENCH_ONE_PROGRAM=ON >/dev/null
cmake --build "$dir" -j "$jobs"
# Leaks and memory errors end the test with an error, and undefined
# behaviour aborts instead of going on.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
cd "$dir"
status=0
ctest --output-on-failure -j "$jobs" --timeout 900 "$@" || status=$?
# The end of a long log is what is read first: say there why tests failed.
[ "$status" -eq 0 ] || bash ../scripts/failure-digest.sh .
exit "$status"
