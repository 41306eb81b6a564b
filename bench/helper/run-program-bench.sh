#!/usr/bin/env bash
# The helper's whole-program benchmark: bench/helper/run-program-bench.sh <build-dir> [args].
# Runs inside a private session bus with an unlocked keyring of its own,
# pinned to one core as the benchmark rules ask (CORE, default 0).
set -euo pipefail
BUILD="$(cd "${1:?usage: run-program-bench.sh <build-dir>}" && pwd)"; shift
home="$(mktemp -d)"; rt="$(mktemp -d)"; chmod 700 "$rt"
trap 'rm -rf "$home" "$rt"' EXIT
HOME="$home" XDG_RUNTIME_DIR="$rt" XDG_DATA_HOME="$home/.local/share" \
  dbus-run-session -- sh -c '
    printf %s bench-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' sh taskset -c "${CORE:-0}" "$BUILD/bench/helper/bench_helper_program" "$@"
