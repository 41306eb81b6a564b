#include "companion/install_script.h"

namespace ow::companion {

// OSTRELO_SWAP_STOP_AT makes the script kill itself at one step; the tests use
// it to show that an interruption at any point leaves a whole app behind.
QString InstallScript() {
  return QStringLiteral(R"SH(set -u
pid=$1 app=$2 backup=$3 candidate=$4 tool=$5
incoming="$(dirname "$app")/.$(basename "$app").incoming"
step() { if [ "${OSTRELO_SWAP_STOP_AT:-}" = "$1" ]; then kill -9 $$; fi; }
relaunch() {
  for p in "$app"/plugins/*; do
    [ -e "$p" ] && "$tool" register-plugin "$p" >/dev/null 2>&1
  done
  if [ -x "$app/OstreloWidgets" ]; then
    setsid "$app/OstreloWidgets" </dev/null >/dev/null 2>&1 &
  fi
}
while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
step 1
rm -rf "$backup" "$incoming"
step 2
if ! cp -a "$candidate" "$incoming"; then
  rm -rf "$incoming"
  relaunch
  exit 1
fi
sync
step 3
if ! "$tool" exchange "$incoming" "$app" 2>/dev/null; then
  if [ -e "$app" ] && ! mv "$app" "$backup"; then
    rm -rf "$incoming"
    relaunch
    exit 1
  fi
  if ! mv "$incoming" "$app"; then
    rm -rf "$app"
    mv "$backup" "$app"
    relaunch
    exit 1
  fi
else
  step 4
  mv "$incoming" "$backup"
fi
step 5
rm -rf "$backup" "$(dirname "$candidate")"
step 6
relaunch
exit 0
)SH");
}

}  // namespace ow::companion
