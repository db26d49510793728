#!/usr/bin/env bash
# Renders every window, dialog and popup in the dark and the light theme into
# <folder>/<view>-dark.png and <view>-light.png, under a virtual X display of
# 1920x1200, and again on a small laptop's 1366x768 screen into
# <folder>/1366x768/. Each render is checked as the test suite checks it.
#   scripts/screenshots.sh <folder> [name-filter]
# Builds the rendering program first; works in a temporary data folder and
# settings store, never the user's. Fails when a view cannot be rendered.
set -euo pipefail
if [[ $# -lt 1 ]]; then
  echo "usage: $0 <folder> [name-filter]" >&2
  exit 2
fi
mkdir -p "$1"
out="$(cd "$1" && pwd)"
filter="${2:-}"
cd "$(dirname "$0")/.."
build_dir="${KESTREL_BUILD_DIR:-build}"
scripts/install-deps.sh
scripts/build.sh --target kestrel_screenshots

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config" "$work/data" "$out/1366x768"
status=0
for screen in 1920x1200 1366x768; do
  folder="$out"
  [[ "$screen" == 1920x1200 ]] || folder="$out/$screen"
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" TRADING_APPDATA="$work/data" \
    TRADING_DB_PATH="$work/data/trading.db" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 \
    QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu" TZ="${TZ:-UTC}" \
    xvfb-run -a -s "-screen 0 ${screen}x24" "$build_dir/tests/kestrel_screenshots" "$folder" $filter || status=1
done
exit $status
