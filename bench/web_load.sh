#!/usr/bin/env bash
# Measures the web application in headless chromium against the backend
# and the loopback fakes: the first load's size as sent gzipped, and each
# page's time from navigation to its characteristic element (median and
# worst over TOVARIN_WEB_BENCH_ROUNDS rounds, 5 by default). The report goes
# to standard output and to web-artifacts/web-load.json of the build folder.
#
# Builds the backend and the fakes optimised in build-bench (as
# scripts/bench.sh does) unless TOVARIN_SHELL_BIN and TOVARIN_FAKES_BIN
# name programs already built.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-bench
if [ -z "${TOVARIN_SHELL_BIN:-}" ] || [ -z "${TOVARIN_FAKES_BIN:-}" ]; then
  jobs=${TOVARIN_JOBS:-$(nproc)}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVARIN_BUILD_TESTS=ON -DTOVARIN_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" -j "$jobs" --target tovarin-shell tovarin_fakes
  export TOVARIN_SHELL_BIN=$PWD/$dir/src/app/tovarin-shell
  export TOVARIN_FAKES_BIN=$PWD/$dir/tests/fixtures/tovarin_fakes
  export TOVARIN_WEB_ARTIFACTS=${TOVARIN_WEB_ARTIFACTS:-$PWD/$dir/web-artifacts}
fi
cd web
exec npx vitest run --config vitest.bench.config.ts e2e/bench/load.ts
