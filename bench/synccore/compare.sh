#!/usr/bin/env bash
# Engine benchmarks against their in-run baselines and the peers (Yjs, Loro,
# Automerge) on one generated workload, pinned to one core:
#   bench/synccore/compare.sh <build-dir>
# Writes bench/results/<date>-engine.md. Installs the peers into
# bench/peers/node_modules (not committed) when they are missing.
set -euo pipefail
BUILD="${1:?usage: bench/synccore/compare.sh <build-dir>}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
OUT="$ROOT/bench/results/$(date +%Y-%m-%d)-engine.md"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$ROOT/bench/results"

"$BUILD/bench/synccore/engine_workload" "$WORK/workload.json"
if [[ ! -d "$ROOT/bench/peers/node_modules/yjs" ]]; then
  (cd "$ROOT/bench/peers" && npm install --no-audit --no-fund >/dev/null)
fi

OW_WORKLOAD="$WORK/workload.json" /usr/bin/time -v -o "$WORK/ours.time" taskset -c 0 \
  "$BUILD/bench/bench_engine" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_min_warmup_time=0.1 --benchmark_format=console >"$WORK/ours.txt" 2>&1
/usr/bin/time -v -o "$WORK/peers.time" taskset -c 0 \
  node "$ROOT/bench/peers/engine_peers.mjs" "$WORK/workload.json" >"$WORK/peers.txt" 2>&1

{
  echo "# Engine benchmarks $(date -u +%Y-%m-%dT%H:%MZ)"
  echo
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (2 cores shared)."
  echo
  echo "## Ours (bench_engine, medians of 5)"
  echo '```'
  grep -E '_median|^Benchmark|^---' "$WORK/ours.txt" || cat "$WORK/ours.txt"
  echo '```'
  echo "Peak resident memory: $(grep 'Maximum resident' "$WORK/ours.time" | awk '{print $NF}') KiB"
  echo
  echo "## Peers (engine_peers.mjs, medians of 5 after one warm-up)"
  echo '```'
  cat "$WORK/peers.txt"
  echo '```'
  echo "Peak resident memory: $(grep 'Maximum resident' "$WORK/peers.time" | awk '{print $NF}') KiB"
} >"$OUT"
echo "wrote $OUT"
