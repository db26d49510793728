#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UBSan) into
# build-fuzz/ and runs every one of them for the same time.
#   scripts/fuzz.sh                       every target 300 s
#   scripts/fuzz.sh 60 dhan_rest          one target 60 s
#   KESTREL_FUZZ_PARALLEL=2 scripts/fuzz.sh 300
#                                         two targets at a time (mind the machine's load)
# First the inputs kept in fuzz/corpus/<target>/ (seeds and the inputs of
# mended faults) are replayed; then the target runs on a scratch copy of that
# corpus, so the repository keeps only the small one. A failing target does not
# stop the others: its input is left in build-fuzz/fuzz-work/<target>/ (once the
# fault is mended, keep it as fuzz/corpus/<target>/regress-<what>). The last
# lines give each target's runs and result; the script fails when any target did.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
shift || true
build_dir="${KESTREL_FUZZ_BUILD_DIR:-build-fuzz}"
parallel="${KESTREL_FUZZ_PARALLEL:-1}"
if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  mapfile -t targets < <(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/_fuzz\.cpp$//')
fi
CC=clang CXX=clang++ KESTREL_BUILD_DIR="$build_dir" scripts/build.sh \
  -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF -DKESTREL_BENCH=OFF --target "${targets[@]/%/_fuzz}"

logs="$build_dir/fuzz-logs"
mkdir -p "$logs"
# The checks a build leaves recoverable halt too, except the reports of
# libraries' headers that scripts/ubsan.supp names.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/scripts/ubsan.supp"

# One target: the kept inputs, then the timed run. Writes "<target> <runs> <result>".
run_target() {
  local t="$1" exe="$build_dir/fuzz/$1_fuzz" seeds="fuzz/corpus/$1" work="$build_dir/fuzz-work/$1"
  local log="$logs/$t.log"
  rm -rf "$work"
  mkdir -p "$work"
  : >"$log"
  if [[ -d "$seeds" ]]; then
    if ! "$exe" -runs=0 -artifact_prefix="$work/" "$seeds" >>"$log" 2>&1; then
      echo "$t 0 FAILED(kept-inputs)" >"$logs/$t.result"
      return
    fi
    cp "$seeds"/* "$work"/
  fi
  local result=ok
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" >>"$log" 2>&1 || result=FAILED
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || true)
  echo "$t ${runs:-?} $result" >"$logs/$t.result"
}

rm -f "$logs"/*.result
for t in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge "$parallel" ]]; do wait -n || true; done
  echo "== $t: ${seconds}s"
  run_target "$t" &
done
wait

failed=0
echo "== target runs result (logs in $logs/)"
for t in "${targets[@]}"; do
  line=$(cat "$logs/$t.result" 2>/dev/null || echo "$t ? FAILED(no result)")
  echo "$line"
  [[ "$line" == *FAILED* ]] && failed=1
done
exit "$failed"
