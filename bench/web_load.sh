#!/usr/bin/env bash
# Measures the web application in headless chromium against the backend
# and the loopback fakes: the first load's size as sent gzipped, and each
# page's time from navigation to its characteristic element (median and
# worst over TOVARIN_WEB_BENCH_ROUNDS rounds, 5 by default). The report goes
# to standard output and to web-artifacts/web-load.json of the build folder.
#
# Builds what it runs first unless told where it is (web_bench_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/web_bench_env.sh
cd web
exec npx vitest run --config vitest.bench.config.ts e2e/bench/load.ts
