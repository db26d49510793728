#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ and runs each one.
#   scripts/fuzz.sh                 every target 300 s
#   scripts/fuzz.sh 60 dhan_rest    one target 60 s
# First the inputs kept in fuzz/corpus/<target>/ (seeds and the inputs of
# mended faults) are replayed; then the target runs on a scratch copy of that
# corpus, so the repository keeps only the small one.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"
shift || true
build_dir="${KESTREL_FUZZ_BUILD_DIR:-build-fuzz}"
if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  mapfile -t targets < <(ls fuzz/*_fuzz.cpp | xargs -n1 basename | sed 's/_fuzz\.cpp$//')
fi
CC=clang CXX=clang++ KESTREL_BUILD_DIR="$build_dir" scripts/build.sh \
  -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF -DKESTREL_BENCH=OFF --target "${targets[@]/%/_fuzz}"
for t in "${targets[@]}"; do
  exe="$build_dir/fuzz/${t}_fuzz"
  seeds="fuzz/corpus/$t"
  work="$build_dir/fuzz-work/$t"
  rm -rf "$work"
  mkdir -p "$work"
  if [[ -d "$seeds" ]]; then
    "$exe" -runs=0 "$seeds"   # the kept inputs, each once
    cp "$seeds"/* "$work"/
  fi
  echo "== $t: ${seconds}s"
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=10 \
    -print_final_stats=1 "$work" 2>&1 | tail -n 12
done
