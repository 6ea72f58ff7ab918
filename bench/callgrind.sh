#!/usr/bin/env bash
# Counts instructions per call with callgrind (the same count on a busy
# machine as on an idle one), compares them with the environment lookups each
# call has to make, and checks with memcheck that no call allocates.
#   bench/callgrind.sh [BUILD_DIR]     (default build/bench, from `cmake --preset bench`)
set -euo pipefail
cd "$(dirname "$0")/.."
calls=${1:-build/bench}/bench/bench_calls
[ -x "$calls" ] || { echo "no $calls: build the bench preset first" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "valgrind is needed" >&2; exit 1; }
n=2000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Instructions spent in the measured loop for WAY CASE, per call.
per_call() {
  valgrind --tool=callgrind --callgrind-out-file="$work/out" --collect-atstart=no \
    --toggle-collect='*run_*' "$calls" "$1" "$2" "$n" >/dev/null 2>&1
  awk -v n="$n" '/^(summary|totals):/ {print $2 / n; exit}' "$work/out"
}

# Heap allocations made by the whole run of WAY CASE COUNT.
allocations() {
  valgrind --tool=memcheck "$calls" "$1" "$2" "$3" 2>&1 >/dev/null |
    sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' | tr -d ,
}

hit=$(per_call libc getenv-hit)
miss=$(per_call libc getenv-miss)
echo "Instructions per call ($n calls each), in the benchmark's snap-like environment"
printf 'one lookup: SNAP_INSTANCE_NAME (hit) %.0f, SHM_MARIGOLD_DEBUG (miss) %.0f\n' "$hit" "$miss"
printf '%-28s %10s %12s %10s %10s %12s\n' case libc library overhead floor "floor ratio"
# case, lookups of the instance name, lookups of the debug switch
while read -r kind hits misses; do
  libc=$(per_call libc "$kind")
  mine=$(per_call library "$kind")
  awk -v k="$kind" -v a="$libc" -v b="$mine" -v h="$hits" -v m="$misses" -v hit="$hit" -v miss="$miss" 'BEGIN {
    floor = h * hit + m * miss
    printf "%-28s %10.0f %12.0f %10.0f %10.0f %12.2f\n", k, a, b, b - a, floor, (b - a) / floor }'
done <<'CASES'
open_close-pass-through 1 0
open_close-redirected 1 1
create_unlink-pass-through 2 0
create_unlink-redirected 2 2
CASES

# The wide library's open64 against the default library's open.
for kind in open_close-pass-through open_close-redirected; do
  printf '%-28s %10.0f %12.0f %10s\n' "wide open64: ${kind#open_close-}" "$(per_call libc "$kind")" "$(per_call wide "$kind")" -
done

echo
for kind in open_close-pass-through open_close-redirected; do
  for way in library wide; do
    extra=$(($(allocations "$way" "$kind" 1000) - $(allocations "$way" "$kind" 0)))
    echo "heap allocations in 1000 calls, $way, $kind: $extra"
    if [ "$extra" -ne 0 ]; then
      echo "FAIL: the library allocated" >&2
      exit 1
    fi
  done
done
