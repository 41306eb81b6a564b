#!/usr/bin/env bash
# The native benchmarks: bench/native/run-native-bench.sh <build-dir> [args].
# Runs inside a private session bus with an unlocked keyring of its own,
# everything (nodes, servers, helpers, the benchmark) pinned to one core as
# the benchmark rules ask (CORE, default 0).
set -euo pipefail
BUILD="$(cd "${1:?usage: run-native-bench.sh <build-dir> [args]}" && pwd)"; shift
home="$(mktemp -d)"; rt="$(mktemp -d)"; chmod 700 "$rt"
trap 'rm -rf "$home" "$rt"' EXIT
HOME="$home" XDG_RUNTIME_DIR="$rt" XDG_DATA_HOME="$home/.local/share" \
  dbus-run-session -- sh -c '
    printf %s bench-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh taskset -c "${CORE:-0}" "$BUILD/bench/native/bench_native" "$@"
