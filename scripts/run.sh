#!/usr/bin/env bash
# Installs what is missing, builds the backend and starts it: tovarin-shell all.
# Extra arguments go to the command (for example: --port 8080, -c configs/config.personal).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Optimised, and a warning does not stop a user's build: the test command
# keeps warnings as errors, but at -O0, and some of GCC's warnings only come
# from its optimiser.
cmake -S . -B build -G Ninja -DTOVARIN_BUILD_TESTS=OFF -DTOVARIN_BUILD_BENCH=OFF -DTOVARIN_WERROR=OFF >/dev/null
cmake --build build --target tovarin-shell
exec ./build/src/app/tovarin-shell all "$@"
