#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for a set time each, from its committed corpus, and prints
# a table of executions, coverage and findings. Slow units (over 10 s) and out-of-memory (over
# 2 GB) count as findings, as crashes and sanitizer reports do. Each finding is minimised where
# libFuzzer can, and its reproducer is copied into fuzz/corpus/<target>/ (named finding-*), so the
# unit tests' corpus replays keep it fixed once it is mended.
#
#   tools/run_fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 600 s, every target)
#   FUZZ_PARALLEL=N runs N targets at a time (default 1).
set -uo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/fuzz
SECONDS_EACH=${1:-600}
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in "$ROOT"/fuzz/*.cpp; do TARGETS+=("$(basename "$f" .cpp)"); done
fi
PARALLEL=${FUZZ_PARALLEL:-1}
mkdir -p "$BUILD/logs" "$BUILD/rows"

run_one() {
  local t=$1 bin=$BUILD/fuzz_$1 work=$BUILD/work/$1 found=$BUILD/findings/$1 log=$BUILD/logs/$1.log
  rm -rf "$work" "$found"
  mkdir -p "$work" "$found"
  # New inputs go to the work folder; the committed corpus is only read.
  "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=10 \
         -artifact_prefix="$found/" -print_final_stats=1 "$work" "$ROOT/fuzz/corpus/$t" >"$log" 2>&1
  local execs cov ft n=0
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | awk '{s += $2} END {print s + 0}')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | awk '{print $2 + 0}')
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | awk '{print $2 + 0}')
  for a in "$found"/*; do
    [ -f "$a" ] || continue
    case "$a" in *.min) continue ;; esac
    n=$((n + 1))
    case "$(basename "$a")" in
      crash-*) "$bin" -minimize_crash=1 -runs=20000 -exact_artifact_path="$a.min" "$a" >/dev/null 2>&1 || true ;;
    esac
    local src=$a
    [ -s "$a.min" ] && src=$a.min
    cp "$src" "$ROOT/fuzz/corpus/$t/finding-$(basename "$a")"
  done
  printf '%-16s %14s %8s %8s %9s\n' "$t" "${execs:-0}" "${cov:-0}" "${ft:-0}" "$n" >"$BUILD/rows/$t"
}

for t in "${TARGETS[@]}"; do
  [ -x "$BUILD/fuzz_$t" ] || { echo "missing $BUILD/fuzz_$t (make fuzz builds it)"; exit 1; }
done
running=0
for t in "${TARGETS[@]}"; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$PARALLEL" ]; then wait -n; running=$((running - 1)); fi
done
wait
printf '%-16s %14s %8s %8s %9s\n' target executions cov features findings
total=0
for t in "${TARGETS[@]}"; do
  cat "$BUILD/rows/$t"
  total=$((total + $(awk '{print $5}' "$BUILD/rows/$t")))
done
printf '(%s s a target; logs in build/fuzz/logs; reproducers copied to fuzz/corpus/<target>/finding-*)\n' "$SECONDS_EACH"
[ "$total" -eq 0 ]
