#!/usr/bin/env bash
# Widget host memory: peak resident memory of `ostrelo-widget-host run` with
# three placed widgets (small, medium, large) on the 10,000-task snapshot of
# widgets_bench, against the floor measured in the same run: one headless
# `render` of one large widget of the same snapshot (the plug-in, Qt, fonts
# and the snapshot loaded once, no windows). Pinned to one core; one warm-up
# and five measured runs each, medians.
#   bench/widget_host_memory.sh <build dir>
set -euo pipefail
build="$1"
host="$build/src/widgethost/ostrelo-widget-host"
[[ -x "$host" && -x "$build/bench/widgets_bench" ]] || { echo "needs a -DOW_BENCH=ON build"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen TZ=UTC XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
mkdir -p "$work/run" && chmod 700 "$work/run"
"$build/bench/widgets_bench" --write-snapshot="$work/data/OstreloWidget" >/dev/null
mkdir -p "$work/config/ostrelo-widget-host"
# OW_BENCH_WIDGET_SETS=N places N sets of the three (a check that the figure
# sees what each placed widget costs).
sets="${OW_BENCH_WIDGET_SETS:-1}"
{
  echo '{"widgets":['
  for i in $(seq 1 "$sets"); do
    ((i > 1)) && echo ','
    echo " {\"id\":\"a$i\",\"plugin\":\"\",\"kind\":\"studio.zarvik.ostrelo.preview.tasks\",\"family\":\"small\",\"x\":10,\"y\":10,\"config\":{\"collection\":\"today\"}},"
    echo " {\"id\":\"b$i\",\"plugin\":\"\",\"kind\":\"studio.zarvik.ostrelo.preview.tasks\",\"family\":\"medium\",\"x\":200,\"y\":10,\"config\":{\"collection\":\"upcoming\"}},"
    echo " {\"id\":\"c$i\",\"plugin\":\"\",\"kind\":\"studio.zarvik.ostrelo.preview.tasks\",\"family\":\"large\",\"x\":10,\"y\":200,\"config\":{\"collection\":\"all\",\"sortOrder\":\"title\"}}"
  done
  echo ']}'
} >"$work/config/ostrelo-widget-host/widgets.json"

render_kib() {
  /usr/bin/time -f %M taskset -c 0 "$host" render --family large \
    --config '{"collection":"all","sortOrder":"title"}' --widget-dir "$work/data/OstreloWidget" \
    --out "$work/one.png" 2>&1 >/dev/null | tail -1
}
# The host runs until it is ended; its peak once every widget is drawn.
host_kib() {
  taskset -c 0 "$host" run >/dev/null 2>&1 &
  local pid=$! hwm=0 last=-1 stable=0
  # Drawn when the peak stops rising for a second.
  for _ in $(seq 1 100); do
    sleep 0.1
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
    if [[ "$hwm" == "$last" ]]; then stable=$((stable + 1)); else stable=0; fi
    last=$hwm
    ((stable >= 10)) && break
  done
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "$hwm"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

render_kib >/dev/null; host_kib >/dev/null  # warm-up
r=$(for _ in 1 2 3 4 5; do render_kib; done | median)
h=$(for _ in 1 2 3 4 5; do host_kib; done | median)
awk -v r="$r" -v h="$h" -v s="$sets" 'BEGIN {
  printf "| measure | peak RSS |\n|---|---|\n"
  printf "| floor: render of one large widget | %.1f MiB |\n", r / 1024
  printf "| host with %d placed widgets (small, medium, large) | %.1f MiB |\n", 3 * s, h / 1024
  printf "| ratio host / floor | %.2f |\n", h / r
}'
