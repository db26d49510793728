#!/usr/bin/env bash
# Installs what is missing, builds, runs every test (in parallel, TZ=UTC).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
# The build scripts/run.sh makes, and the tests. Benchmarks are run by hand
# (bench/), not by the tests: not built here.
scripts/build.sh
export TZ=UTC QT_QPA_PLATFORM=offscreen
# Most tests spend their time waiting on a fake peer or a timer, not computing:
# four per core (at most 16) keep the cores busy.
cores=$(nproc)
test_jobs=$(( cores * 4 < 16 ? cores * 4 : 16 ))
(( test_jobs > cores )) || test_jobs=$cores
ctest --test-dir build --output-on-failure -j "$test_jobs" --timeout 300

# Tests whose name holds "Stress" run again under ThreadSanitizer; the files that
# hold them build into two executables of their own (core and windows), so no
# whole test folder is rebuilt instrumented.
KESTREL_BUILD_DIR=build-tsan scripts/build.sh -DKESTREL_TSAN=ON -DKESTREL_BENCH=OFF -DKESTREL_UNITY=ON \
  --target test_stress_core test_stress_gui
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp" \
  ctest --test-dir build-tsan --output-on-failure -j "$(nproc)" -R 'Stress' --timeout 600
