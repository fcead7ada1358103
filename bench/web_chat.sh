#!/usr/bin/env bash
# Measures the chat page in headless chromium against the backend and the
# scripted fake model: a 200 KB Markdown answer streamed in 2,000 chunks
# (main-thread time per read and per render frame, median and 95th
# percentile, and the time from the last chunk to the settled view) and the
# opening of a conversation of 1,000 messages. The report goes to standard
# output and to web-artifacts/web-chat.json of the build folder.
#
# Builds what it runs first unless told where it is (web_bench_env.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/web_bench_env.sh
cd web
exec npx vitest run --config vitest.bench.config.ts e2e/bench/chat.ts
