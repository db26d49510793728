#!/usr/bin/env bash
# Configures and builds into build/ (or $KESTREL_BUILD_DIR).
# Arguments before "--target" go to CMake's configure step; "--target a b" builds only those.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${KESTREL_BUILD_DIR:-build}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
configure=()
targets=()
while [[ $# -gt 0 ]]; do
  if [[ "$1" == "--target" ]]; then shift; targets=("$@"); break; fi
  configure+=("$1"); shift
done
# The chart page's script library, pinned in package-lock.json, fetched once.
if [[ ! -f node_modules/plotly.js-dist-min/plotly.min.js ]]; then
  if command -v npm >/dev/null; then
    npm ci --ignore-scripts --no-audit --no-fund >/dev/null
  else
    echo "npm is missing: the chart page will have no script library" >&2
  fi
fi
# The options are named even where they are CMake's defaults: a folder configured
# before keeps its cached choices, and the run and test commands must build the
# same program in one folder.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTREL_UNITY=ON -DKESTREL_BENCH=OFF \
  "${configure[@]}" >/dev/null
# CMake 3.25 does not rerun moc for a header that appeared since the last build
# (a rebase bringing in a new window); dropping the stamps makes it look again.
find "$build_dir" -path '*_autogen/timestamp' -delete 2>/dev/null || true
if [[ ${#targets[@]} -gt 0 ]]; then
  cmake --build "$build_dir" -j "${KESTREL_JOBS:-$(nproc)}" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j "${KESTREL_JOBS:-$(nproc)}"
fi
