#!/usr/bin/env bash
# Regenerates the screenshots of the README and docs/ from real windows on a
# virtual X display with a session bus of its own:
#   docs/images/companion/  the tray menu, the settings window, the gallery
#                           (English and French)
#   docs/images/widgets/    a placed widget as the widget host shows it, light
#                           and dark
# The snapshot is the widget tests' fixture, its dates moved to today.
#   docs/make-screenshots.sh [build dir]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
if [[ -z "${OW_SCREENSHOTS_INSIDE:-}" ]]; then
  export OW_SCREENSHOTS_INSIDE=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "$BUILD"
fi

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_DATA_HOME="$work/home/.local/share" QT_QPA_PLATFORM=xcb TZ=UTC LANG=C.UTF-8
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" && chmod 700 "$XDG_RUNTIME_DIR"
widgets="$XDG_DATA_HOME/OstreloWidget"
mkdir -p "$widgets"

# The fixture's dates, moved so that its "today" (2024-05-10) is today.
snapshot="$(cat "$ROOT/src/widgethost/testdata/widget/snapshot.json")"
for d in $(grep -o '"dueDate":"[0-9-]*"' <<<"$snapshot" | grep -o '[0-9]\{4\}-[0-9-]*' | sort -u); do
  offset=$(( ($(date -ud "$d" +%s) - $(date -ud 2024-05-10 +%s)) / 86400 ))
  snapshot="${snapshot//\"dueDate\":\"$d\"/\"dueDate\":\"$(date -ud "today $offset days" +%F)\"}"
done
printf '%s' "$snapshot" >"$widgets/snapshot.json"
printf '%s' "$(($(date +%s) * 1000))" >"$widgets/last-confirmed"
# The helper writes the snapshot in the app's language: a French one for the
# French gallery.
mkdir -p "$work/widgets-fr"
printf '%s' "${snapshot/\"locale\":\"en\"/\"locale\":\"fr\"}" >"$work/widgets-fr/snapshot.json"
cp "$widgets/last-confirmed" "$work/widgets-fr/"

out="$ROOT/docs/images"
mkdir -p "$out/companion" "$out/widgets"
"$BUILD/src/companion/ui/companion_screenshots" "$out/companion" \
  "$BUILD/src/widgethost/ostrelo-widget-host" "$widgets" "$work/widgets-fr"

# A placed widget, as the running host shows it.
host="$BUILD/src/widgethost/ostrelo-widget-host"
mkdir -p "$XDG_CONFIG_HOME/ostrelo-widget-host"
cat >"$XDG_CONFIG_HOME/ostrelo-widget-host/widgets.json" <<'JSON'
{"widgets":[{"id":"shot","plugin":"","kind":"studio.zarvik.ostrelo.preview.tasks","family":"medium","x":40,"y":40,"config":{"collection":"all"}}]}
JSON
for scheme in light dark; do
  OW_WIDGET_DARK=$([[ $scheme == dark ]] && echo 1 || echo 0) "$host" run >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  id=""
  for _ in $(seq 1 100); do
    id="$(xwininfo -root -tree | awk '/"Ostrelo widget medium"/ {print $1; exit}')"
    [[ -n "$id" ]] && break
    sleep 0.1
  done
  [[ -n "$id" ]] || { echo "make-screenshots: the host showed no widget" >&2; exit 1; }
  sleep 1  # the first paint
  "$BUILD/src/companion/ui/ow_grab_window" "$id" "$out/widgets/placed-medium-$scheme.png"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
done
echo "make-screenshots: wrote docs/images/companion and docs/images/widgets"
