#!/usr/bin/env bash
# The CPU an idle main window uses while its chart waits for data: the GUI
# benchmark BM_IdleMainWindowCpu under a virtual X display (the web chart
# needs one), reporting the share of one core over 10 s ("core_percent"),
# the web engine's own processes included.
#   scripts/idle-cpu.sh            (builds kestrel_gui_bench with benchmarks on)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KESTREL_BUILD_DIR:-build}"
scripts/build.sh -DKESTREL_BENCH=ON --target kestrel_gui_bench
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/config"
HOME="$work/home" XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 \
  QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu" TZ="${TZ:-UTC}" \
  xvfb-run -a -s "-screen 0 1920x1200x24" "$build_dir/bench/kestrel_gui_bench" \
  --benchmark_filter=BM_IdleMainWindowCpu
