#!/usr/bin/env bash
# Installs what is missing, builds, runs every test (in parallel, TZ=UTC).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
scripts/build.sh
export TZ=UTC QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 300

# Tests whose name holds "Stress" run again under ThreadSanitizer; only their
# test executables are built in that configuration.
mapfile -t stress_dirs < <(grep -rl --include='*_test.cpp' -E 'TEST(_F|_P)?\(\w*Stress|, \w*Stress' tests \
  | xargs -r -n1 dirname | sort -u)
if [[ ${#stress_dirs[@]} -gt 0 ]]; then
  targets=()
  for d in "${stress_dirs[@]}"; do
    rel="${d#tests}"; rel="${rel#/}"
    if [[ -z "$rel" ]]; then targets+=(test_root); else targets+=("test_${rel//\//_}"); fi
  done
  KESTREL_BUILD_DIR=build-tsan scripts/build.sh -DKESTREL_TSAN=ON -DKESTREL_BENCH=OFF --target "${targets[@]}"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
    ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -R 'Stress' --timeout 600
fi
