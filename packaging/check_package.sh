#!/usr/bin/env bash
# Builds the Debian package of a build, unpacks it into a scratch root and
# checks its layout, its declared dependencies and its metadata; then, with a
# display and a session bus (./dev test), runs the unpacked app: its tray icon
# registers with a StatusNotifierWatcher, and a link opened with `gio open`
# reaches the running app and shows its settings window.
#   check_package.sh <build dir> <ow_fake_tray_watcher>
set -euo pipefail
# The app, its widget host and the tray watcher get a session bus of their
# own: nothing else on the test session's bus may meet them.
if [[ -n "${DISPLAY:-}" && -z "${OW_PACKAGE_CHECK_BUS:-}" ]] && command -v dbus-run-session >/dev/null; then
  export OW_PACKAGE_CHECK_BUS=1
  exec dbus-run-session -- "$0" "$@"
fi
build="$1" watcher_bin="$2"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "package check: $*" >&2; exit 1; }

# 1. The package, made from the build's install rules.
(cd "$build" && cpack -G DEB -B "$scratch/work" -D CPACK_OUTPUT_FILE_PREFIX="$scratch/out" >/dev/null) || fail "cpack failed"
deb="$(ls "$scratch"/out/ostrelo-widgets_*.deb)"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"

# 2. Layout: the app directory, the host, entries, icons, metadata.
app="$root/opt/OstreloWidgets"
for f in OstreloWidgets resources/ostrelo-widget-helper libexec/ostrelo-widgets-tool \
         libexec/ostrelo-widget-host; do
  [[ -f "$app/$f" && -x "$app/$f" ]] || fail "missing executable /opt/OstreloWidgets/$f"
done
for f in opt/OstreloWidgets/Info.json \
         opt/OstreloWidgets/plugins/PanvyWidgets/libPanvyWidgets.so \
         opt/OstreloWidgets/plugins/PanvyWidgets/PanvyWidgets.resources/icons/category-star.png \
         usr/share/applications/studio.zarvik.ostrelo.widgets.desktop \
         usr/share/metainfo/studio.zarvik.ostrelo.widgets.metainfo.xml \
         usr/share/icons/hicolor/scalable/apps/studio.zarvik.ostrelo.widgets.svg \
         usr/share/icons/hicolor/48x48/apps/studio.zarvik.ostrelo.widgets.png \
         usr/share/icons/hicolor/256x256/apps/studio.zarvik.ostrelo.widgets.png; do
  [[ -f "$root/$f" ]] || fail "missing /$f"
done
[[ "$(readlink "$root/usr/bin/ostrelo-widget-host")" == /opt/OstreloWidgets/libexec/ostrelo-widget-host ]] ||
  fail "/usr/bin/ostrelo-widget-host does not point into the app"
grep -q '"version":"' "$app/Info.json" || fail "Info.json has no version"
entry="$root/usr/share/applications/studio.zarvik.ostrelo.widgets.desktop"
grep -qx 'Exec=/opt/OstreloWidgets/OstreloWidgets %u' "$entry" || fail "desktop entry Exec"
grep -qx 'Icon=studio.zarvik.ostrelo.widgets' "$entry" || fail "desktop entry Icon"
grep -qx 'MimeType=x-scheme-handler/ostrelo-widgets;' "$entry" || fail "desktop entry MimeType"
if grep -q '^NoDisplay=true' "$entry"; then fail "the launcher is hidden"; fi
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
if command -v appstreamcli >/dev/null; then
  appstreamcli validate --no-net --explain \
    "$root/usr/share/metainfo/studio.zarvik.ostrelo.widgets.metainfo.xml" >/dev/null ||
    fail "AppStream metadata does not validate"
fi

# 3. Declared dependencies: the libraries the programs link, and what they
# load at run time.
depends="$(dpkg-deb -f "$deb" Depends)"
for d in libqt6widgets6 libqt6dbus6 libqt6network6 libsodium23 libsqlite3-0 libsecret-1-0 \
         libarchive13 libcurl4 qt6-qpa-plugins fonts-dejavu-core; do
  [[ ",$depends," == *"$d"* ]] || fail "Depends lacks $d: $depends"
done
[[ "$(dpkg-deb -f "$deb" Package)" == ostrelo-widgets ]] || fail "package name"
dpkg-deb -I "$deb" >/dev/null

# 4. The unpacked app on a desktop.
if [[ -z "${DISPLAY:-}" || -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  echo "package check: layout and dependencies checked; no display or session bus, app not run"
  exit 0
fi
home="$scratch/home"
mkdir -p "$home/.config/Ostrelo" "$scratch/run"
chmod 700 "$scratch/run"
# Onboarding done, so that only the link opens the settings window.
printf '[General]\nonboarded=true\n' >"$home/.config/Ostrelo/OstreloWidgets.conf"
export HOME="$home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$home/.local/share" \
  XDG_CONFIG_HOME="$home/.config" QT_QPA_PLATFORM=xcb
unset XDG_DATA_DIRS
"$watcher_bin" >"$scratch/watcher.log" 2>&1 &
pids+=($!)
wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
wait_for 10 grep -q '^ready' "$scratch/watcher.log" || fail "the tray watcher did not start"

"$app/OstreloWidgets" >"$scratch/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_for 20 grep -q '^registered ' "$scratch/watcher.log" ||
  fail "the tray icon never registered: $(cat "$scratch/app.log")"
helper_running() { pgrep -P "$app_pid" -f "$app/resources/ostrelo-widget-helper" >/dev/null; }
wait_for 10 helper_running || fail "the app did not start its helper"
settings_shown() { xwininfo -root -tree | grep -q '"Ostrelo Widgets Settings"'; }
if settings_shown; then fail "the settings window opened without being asked"; fi

# First launch from the unpacked copy registered it as the link handler.
grep -Eq '^x-scheme-handler/ostrelo-widgets=studio.zarvik.ostrelo.widgets.desktop;?$' \
  "$home/.config/mimeapps.list" || fail "the link handler was not registered"
grep -qx "$app/plugins/PanvyWidgets/libPanvyWidgets.so" \
  "$home/.local/share/ostrelo-widget-host/plugins/PanvyWidgets.plugin" ||
  fail "the plug-in was not registered"

gio open ostrelo-widgets://settings || fail "gio open failed"
wait_for 20 settings_shown || fail "the link never reached the app: $(cat "$scratch/app.log")"
kill -0 "$app_pid" 2>/dev/null || fail "the app ended"
count="$(pgrep -c -f "^$app/OstreloWidgets" || true)"
[[ "$count" == 1 ]] || fail "$count instances run after the link"

# The other order: a link launch that finds no app running becomes the app
# and handles its link itself; a plain launch after it hands over "reopen"
# and exits 0.
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
wait_for 10 bash -c '! xwininfo -root -tree | grep -q "\"Ostrelo Widgets Settings\""' ||
  fail "the settings window outlived the app"
"$app/OstreloWidgets" ostrelo-widgets://settings >>"$scratch/app.log" 2>&1 &
app_pid=$!
pids+=("$app_pid")
wait_for 20 settings_shown || fail "a first launch with a link did not handle it"
timeout 20 "$app/OstreloWidgets" || fail "a plain second launch did not exit 0"
count="$(pgrep -c -f "^$app/OstreloWidgets" || true)"
[[ "$count" == 1 ]] || fail "$count instances run after a second launch"
kill -0 "$app_pid" 2>/dev/null || fail "the first instance ended"
echo "package check: $(basename "$deb") unpacked, checked and run"
