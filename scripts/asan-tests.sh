#!/usr/bin/env bash
# Builds the tests under AddressSanitizer and UBSan into build-asan/ (GCC) and
# runs every test executable whole (all its tests in one process, as a
# developer runs it), one after another, each to its end.
#   scripts/asan-tests.sh                          every test executable
#   scripts/asan-tests.sh test_trade test_broker   only these (and only they are built)
#   KESTREL_JOBS=2 scripts/asan-tests.sh           fewer build jobs (mind the machine's load)
#   KESTREL_ASAN_COMPILER=clang scripts/asan-tests.sh
#                                                  the same with clang, into build-asan-clang/
# Not part of scripts/test.sh: the instrumented build and run take the better
# part of an hour on a small machine.
#
# A sanitizer report ends the executable: ASan's always, UBSan's too
# (halt_on_error), except the reports scripts/ubsan.supp names (faults of a
# library's own headers, each with its reason there); leaks are reported at
# its end, except in the executables of the web view (Chromium runs in them)
# and what Qt sets up as a window test's application starts
# (tests/support/gui/qt_test_main.cpp). The fault table's rows that fork skip
# themselves under ASan (its allocator is not fork-safe).
# Each runs in its build folder, as ctest runs it; those that ctest runs whole
# under a display of their own (the web view's) with ctest's command line. The last lines give each
# executable's result; its output is in <build folder>/asan-logs/<executable>.log.
# The script fails when any executable did.
set -euo pipefail
cd "$(dirname "$0")/.."
case "${KESTREL_ASAN_COMPILER:-gcc}" in
  gcc) cc=gcc cxx=g++ build_dir=build-asan ;;
  clang) cc=clang cxx=clang++ build_dir=build-asan-clang ;;
  *) echo "KESTREL_ASAN_COMPILER is gcc or clang" >&2; exit 2 ;;
esac
per_exe_timeout="${KESTREL_ASAN_TIMEOUT:-3600}"
export KESTREL_JOBS="${KESTREL_JOBS:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}"

targets=()
[[ $# -gt 0 ]] && targets=(--target "$@")
CC=$cc CXX=$cxx KESTREL_BUILD_DIR="$build_dir" scripts/build.sh -DKESTREL_ASAN=ON -DKESTREL_BENCH=OFF "${targets[@]}"

if [[ $# -gt 0 ]]; then
  exes=("$@")
else
  mapfile -t exes < <(find "$build_dir/tests" -maxdepth 1 -type f -name 'test_*' -perm -u+x -printf '%f\n' | sort)
fi
# The command line of an executable that is one ctest test of its own (run
# under xvfb-run there), one argument a line; nothing for the others.
ctest_command() {
  grep "^add_test(\[=\[$1\]=\] " "$build_dir/tests/CTestTestfile.cmake" | grep -o '"[^"]*"' | sed 's/^"//; s/"$//'
}

export TZ=UTC QT_QPA_PLATFORM=offscreen
# Options given from outside come last, so they win.
export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:suppressions=$PWD/scripts/ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

logs="$build_dir/asan-logs"
mkdir -p "$logs"
results=()
failed=0
for exe in "${exes[@]}"; do
  log="$logs/$exe.log"
  echo "== $exe"
  start=$(date +%s)
  rc=0
  mapfile -t command < <(ctest_command "$exe")
  if [[ ${#command[@]} -gt 0 ]]; then
    # The web view's run Chromium in the process, whose own leaks cannot be
    # told from ours with the fast stacks (and the slow ones stall it): no
    # leak check there; every other check holds.
    (cd "$build_dir/tests" && ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0" \
      timeout --kill-after=60 "$per_exe_timeout" "${command[@]}") >"$log" 2>&1 || rc=$?
  else
    (cd "$build_dir/tests" && timeout --kill-after=60 "$per_exe_timeout" "./$exe") >"$log" 2>&1 || rc=$?
  fi
  seconds=$(( $(date +%s) - start ))
  passed=$(grep -o '\[  PASSED  \] [0-9]* test' "$log" | tail -n 1 | grep -o '[0-9]*' || true)
  skipped=$(grep -o '\[  SKIPPED \] [0-9]* test' "$log" | tail -n 1 | grep -o '[0-9]*' || true)
  reports=$(grep -c -E '^(==[0-9]+==ERROR: |.*runtime error: )' "$log" || true)
  if [[ $rc -eq 0 ]]; then
    result=ok
  elif [[ $rc -eq 124 || $rc -eq 137 ]]; then
    result="FAILED(timeout ${per_exe_timeout}s)"
  else
    result="FAILED(exit $rc)"
  fi
  [[ "$result" == ok ]] || failed=1
  results+=("$exe $result passed=${passed:-?} skipped=${skipped:-0} sanitizer-reports=$reports ${seconds}s")
  echo "${results[-1]}"
done

echo "== executable result passed skipped sanitizer-reports time (logs in $logs/)"
printf '%s\n' "${results[@]}"
exit "$failed"
