#!/usr/bin/env bash
# Runs `kestrel_screenshots --check <share>` under a virtual X display of its
# own, the size of a real desktop (the offscreen platform's 800x600 screen
# would cap every window's least size): 1920x1200 unless a size is given, such
# as a small laptop's 1366x768, on which every window and its buttons must
# still lie. Xvfb picks a free display number and reports it, so that parallel
# runs never race for one.
#   fit_check.sh <kestrel_screenshots> <share> [<width>x<height>]
set -euo pipefail
program="$1"
share="$2"
screen="${3:-1920x1200}"
work="$(mktemp -d)"
xvfb_pid=""
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 1 200); do
  [[ -s "$work/display" ]] && break
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then cat "$work/xvfb.log" >&2; exit 1; fi
  sleep 0.05
done
if [[ ! -s "$work/display" ]]; then echo "Xvfb did not start" >&2; exit 1; fi
mkdir -p "$work/home" "$work/config"
DISPLAY=":$(head -n1 "$work/display")" HOME="$work/home" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb \
  QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu" TZ=UTC \
  "$program" --check "$share"
