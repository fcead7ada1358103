#!/usr/bin/env bash
# Builds the benchmarks optimised (their own build folder: the test command's
# build is sanitized, which makes timings meaningless) and runs one. Warnings
# stay warnings here, as in the run command's build: at -O2 g++ 12 reports
# out-of-bounds copies inside std::string that cannot happen.
# Usage: scripts/bench.sh <name> [Google Benchmark arguments...]
#   <name> is the stem of bench/<name>_bench.cpp, for example: net, storage.
# Without a name it builds every benchmark and lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
jobs=${TOVARIN_JOBS:-$(nproc)}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVARIN_BUILD_TESTS=ON -DTOVARIN_BUILD_BENCH=ON -DTOVARIN_WERROR=OFF >/dev/null
if [ $# -eq 0 ]; then
  mapfile -t targets < <(cd bench && for f in *_bench.cpp; do echo "tovarin_${f%.cpp}"; done)
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
  printf '%s\n' "${targets[@]/#/$dir/bench/}"
  exit 0
fi
name=$1
shift
cmake --build "$dir" -j "$jobs" --target "tovarin_${name}_bench"
exec "./$dir/bench/tovarin_${name}_bench" "$@"
