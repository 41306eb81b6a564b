#!/usr/bin/env bash
# ./dev bench's entry to the native benchmarks (bench/native/run-native-bench.sh).
set -euo pipefail
exec "$(dirname "$0")/native/run-native-bench.sh" "${1:?usage: native_sync.sh <build-dir>}"
