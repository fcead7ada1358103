#!/usr/bin/env bash
# GET /api/v1/health with the backend's whole chain and its file log,
# against Node's own HTTP server answering the same JSON, in one run, from
# the same client threads (the net benchmark's keep-alive clients).
#   bench/node_compare.sh [build folder] [client threads]
# Prints both rates and their ratio. Loopback only; stops by itself.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
threads=${2:-8}
bench="$build/bench/tovarin_net_bench"
[ -x "$bench" ] || { echo "build the benchmarks first: scripts/bench.sh ($bench is missing)"; exit 1; }
bash bench/install-node.sh
log=$(mktemp)
node bench/node_health.js 0 >"$log" 2>&1 &
node_pid=$!
trap 'kill "$node_pid" 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 100); do
  grep -q '^listening' "$log" && break
  sleep 0.05
done
port=$(awk '/^listening/ {print $2}' "$log")
[ -n "$port" ] || { echo "node did not start"; cat "$log"; exit 1; }
out=$(TOVARIN_BENCH_PEER_PORT=$port "$bench" \
  --benchmark_filter="BM_Health/chain:(3|5)/min_time:2.000/real_time/threads:${threads}\$" \
  --benchmark_format=csv 2>/dev/null)
rate() {
  echo "$out" | awk -F, -v want="$1" '
    NR == 1 || /^name,/ { for (i = 1; i <= NF; i++) if ($i == "items_per_second") col = i; next }
    index($1, want) && col { printf "%.0f", $col }'
}
ours=$(rate "chain:3/")
theirs=$(rate "chain:5/")
echo "tovarin, whole chain and file log: ${ours} req/s"
echo "node http server:                  ${theirs} req/s"
awk -v a="$ours" -v b="$theirs" 'BEGIN { if (b > 0) printf "ratio: %.2fx\n", a / b }'
