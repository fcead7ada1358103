#!/usr/bin/env bash
# Installs what is missing, checks the layout rules, builds everything and
# runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/check_layers.sh
jobs=$(nproc)
cmake -S . -B build-test -G Ninja -DTOVARIN_BUILD_TESTS=ON -DTOVARIN_BUILD_BENCH=ON >/dev/null
cmake --build build-test -j "$jobs"
cd build-test
ctest --output-on-failure -j "$jobs" --timeout 600
