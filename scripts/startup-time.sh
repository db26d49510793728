#!/usr/bin/env bash
# Measures start-up: from process start until the main window is on screen and
# closed again (the start-up probe), with a prepared data folder (configured
# broker, valid token, broker hosts at a closed loopback port, first-run setup
# done), under one virtual display. One cold run, then five warm ones; prints
# each and the warm median. A measurement, not a test.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KESTREL_BUILD_DIR:-build}"
probe="$build_dir/tests/kestrel_startup_probe"

if [[ "${1:-}" == "--measure" ]]; then
  # Inside the virtual display: $2 is the prepared home folder.
  run_once() {
    local start end
    start=$(date +%s%N)
    if ! HOME="$2" "$probe" > "$2/probe.out" 2>&1; then
      echo "the probe failed; its output:" >&2
      tail -20 "$2/probe.out" >&2
      exit 1
    fi
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
  }
  cold=$(run_once "$@")
  echo "cold:   ${cold} ms"
  warm=()
  for i in 1 2 3 4 5; do
    t=$(run_once "$@")
    warm+=("$t")
    echo "warm $i: ${t} ms"
  done
  median=$(printf '%s\n' "${warm[@]}" | sort -n | sed -n 3p)
  echo "warm median: ${median} ms (goal: under 1500 ms)"
  exit 0
fi

scripts/install-deps.sh
scripts/build.sh --target kestrel_startup_probe
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$probe" prepare "$work/home" > /dev/null
XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 \
  QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu" \
  xvfb-run -a -s "-screen 0 1920x1200x24" "$0" --measure "$work/home"
