#!/usr/bin/env bash
# Every source file of a unity batch compiles on its own: a batch lets a file
# use a header that only an earlier file of the batch includes, and a build
# without batches (-DKESTREL_UNITY=OFF) then fails on it. Each file is parsed
# alone (-fsyntax-only) with its batch's own command line, in parallel; the
# precompiled headers and generated files of the finished build are reused.
# Usage: scripts/check-alone.sh [build folder [source file ...]]   (after
# scripts/build.sh); with source files, only those are checked.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
shift || true
only=""
for f in "$@"; do only+="$(realpath "$f")"$'\n'; done
db="$build_dir/compile_commands.json"
[[ -f "$db" ]] || { echo "check-alone: $db is missing: build first (scripts/build.sh)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# CMake writes one key per line; its commands are JSON strings holding a shell
# command line (\" and \\ escaped once more). One script per source file.
awk -v work="$work" -v only="$only" '
  BEGIN { n_only = split(only, listed, "\n"); for (i = 1; i <= n_only; i++) if (listed[i] != "") wanted[listed[i]] = 1 }
  function value(line) {
    sub(/^[^:]*: "/, "", line); sub(/",?$/, "", line)
    gsub(/\\\\/, "\001", line); gsub(/\\"/, "\"", line); gsub(/\001/, "\\", line)
    return line
  }
  /^  "directory": / { dir = value($0) }
  /^  "command": /   { cmd = value($0) }
  /^  "file": / {
    unity = value($0)
    if (unity !~ /\/Unity\/unity_[0-9]+_cxx\.cxx$/) next
    # "<compiler> <flags> -o <object> -c <batch>": the flags, without output.
    if (!match(cmd, / -o [^ ]+ -c [^ ]+$/)) { print "check-alone: unexpected command for " unity > "/dev/stderr"; exit 2 }
    flags = substr(cmd, 1, RSTART - 1)
    while ((getline line < unity) > 0) {
      if (line !~ /^#include "/) continue
      src = line; sub(/^#include "/, "", src); sub(/"$/, "", src)
      if (length(wanted) > 0 && !(src in wanted)) continue
      n++
      script = sprintf("%s/%05d.sh", work, n)
      printf "cd \"%s\" && %s -fsyntax-only -w \"%s\"\n", dir, flags, src > script
      close(script)
      print src > (work "/sources.txt")
    }
    close(unity)
  }
  END { if (n == 0) { print "check-alone: no source file of a unity batch to check" > "/dev/stderr"; exit 2 } }
' "$db"

count=$(wc -l < "$work/sources.txt")
jobs="${KESTREL_JOBS:-$(nproc)}"
# A failing file leaves its errors beside its script; the others leave nothing.
find "$work" -name '*.sh' -print0 | sort -z |
  xargs -0 -P "$jobs" -n 1 sh -c 'sh "$1" >"$1.out" 2>&1 && rm -f "$1.out"; exit 0' _

failed=0
for out in "$work"/*.sh.out; do
  [[ -e "$out" ]] || continue
  failed=$((failed + 1))
  src=$(sed -n 's/.* -fsyntax-only -w "\(.*\)"$/\1/p' "${out%.out}")
  echo "--- ${src#"$PWD"/} does not compile on its own:" >&2
  grep -m 12 -E 'error|required from' "$out" >&2 || head -n 12 "$out" >&2
done
if (( failed > 0 )); then
  echo "check-alone: $failed of $count source files do not compile on their own (a header they use is included only by another file of their unity batch)" >&2
  exit 1
fi
echo "check-alone: all $count source files of the unity batches compile on their own"
