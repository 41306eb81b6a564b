#!/usr/bin/env bash
# S1 durable against the Yjs engine-only figure, in alternating pairs so that
# the machine's slow and fast spells fall on both sides alike:
#   bench/sync/s1_against_yjs.sh <build-dir> [pairs]
# Each pair runs bench_sync's S1 (median of five after a warm-up) and then the
# Yjs peer on the same generated workload (median of five after a warm-up),
# both pinned to core 0. Both must end with the same winning values (the peers'
# value digest). Prints each pair's ratio and their median, and beside them
# bench_sync's S1 floor (the transport, each change's hash, verification and
# decryption, the payloads' decoding and SQLite storing the same rows): the
# least any implementation of these formats takes here, which a ratio of 3x
# needs to be under a third of the Yjs figure.
set -euo pipefail
BUILD="${1:?usage: bench/sync/s1_against_yjs.sh <build-dir> [pairs]}"
PAIRS="${2:-5}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

"$BUILD/bench/synccore/engine_workload" "$WORK/workload.json"
if [[ ! -d "$ROOT/bench/peers/node_modules/yjs" ]]; then
  (cd "$ROOT/bench/peers" && npm install --no-audit --no-fund >/dev/null)
fi

echo "| pair | S1 durable | Yjs engine-only | ours faster by | S1 floor | Yjs / 3 |"
echo "|---|---|---|---|---|---|"
ratios=()
for ((i = 1; i <= PAIRS; i++)); do
  taskset -c 0 "$BUILD/bench/bench_sync" s1 >"$WORK/ours.txt"
  taskset -c 0 node "$ROOT/bench/peers/engine_peers.mjs" "$WORK/workload.json" yjs |
    head -1 >"$WORK/yjs.txt"
  ours=$(awk -F'|' '/S1 durable/ {print $3 + 0}' "$WORK/ours.txt")
  least=$(awk -F'|' '/S1 floor/ {print $3 + 0}' "$WORK/ours.txt")
  ours_values=$(awk -F'|' '/S1 values/ {gsub(/ /, "", $3); print $3}' "$WORK/ours.txt")
  yjs=$(sed 's/.*"ms":\([0-9.]*\).*/\1/' "$WORK/yjs.txt")
  yjs_values=$(sed 's/.*"digest":"\([0-9a-f]*\)".*/\1/' "$WORK/yjs.txt")
  if [[ -z "$ours_values" || "$ours_values" != "$yjs_values" ]]; then
    echo "content differs: ours ${ours_values:-none}, Yjs ${yjs_values:-none}" >&2
    exit 1
  fi
  ratio=$(awk -v a="$yjs" -v b="$ours" 'BEGIN {printf "%.2f", a / b}')
  ratios+=("$ratio")
  third=$(awk -v a="$yjs" 'BEGIN {printf "%.1f", a / 3}')
  printf '| %d | %.1f ms | %.1f ms | %sx | %.1f ms | %s ms |\n' "$i" "$ours" "$yjs" "$ratio" \
    "$least" "$third"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}')
echo
echo "median of the pairs' ratios: ${median}x (3x asked)"
