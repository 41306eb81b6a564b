#!/usr/bin/env bash
# Renders the tasks widget in every family for a few configurations from the
# snapshot.json of a widget directory, and prints where the PNGs are.
#   demo-render.sh <build-dir> <widget-dir> <out-dir>
# OW_DEMO_NOW=2024-05-10T12:00:00Z renders as of that moment (for the sample
# snapshot of the tests); otherwise the current time is used.
set -euo pipefail
BUILD="${1:?usage: demo-render.sh <build-dir> <widget-dir> <out-dir>}"
WIDGET_DIR="${2:?usage: demo-render.sh <build-dir> <widget-dir> <out-dir>}"
OUT="${3:?usage: demo-render.sh <build-dir> <widget-dir> <out-dir>}"
HOST="$BUILD/src/widgethost/ostrelo-widget-host"
[[ -x "$HOST" ]] || { echo "demo-render: $HOST is not built" >&2; exit 1; }
[[ -f "$WIDGET_DIR/snapshot.json" ]] || { echo "demo-render: no snapshot.json in $WIDGET_DIR" >&2; exit 1; }
mkdir -p "$OUT"

declare -A CONFIGS=(
  [all]='{}'
  [today]='{"collection":"today"}'
  [upcoming-dates]='{"collection":"upcoming","dateSeparators":"date","sortOrder":"title"}'
  [undated-plain]='{"collection":"undated","dateSeparators":"none","showTagIcons":false}'
)
for name in all today upcoming-dates undated-plain; do
  for family in small medium large; do
    for look in light dark; do
      png="$OUT/$name-$family-$look.png"
      extra=()
      [[ $look == dark ]] && extra+=(--dark)
      [[ -n "${OW_DEMO_NOW:-}" ]] && extra+=(--now "$OW_DEMO_NOW")
      QT_QPA_PLATFORM=offscreen "$HOST" render --family "$family" --config "${CONFIGS[$name]}" \
        --widget-dir "$WIDGET_DIR" --out "$png" --dump "${png%.png}.json" "${extra[@]}" 2>/dev/null
      echo "$png"
    done
  done
done
