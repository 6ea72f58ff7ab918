#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts instructions per call with callgrind (the same count on a busy
# machine as on an idle one), compares each library's overhead over bare libc
# with the cost of one getenv miss measured in the same run, and checks with
# memcheck that no call allocates.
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
printf 'one getenv: SNAP_INSTANCE_NAME (hit) %.0f, SHM_MARIGOLD_DEBUG (miss) %.0f\n' "$hit" "$miss"
printf '%-34s %8s %8s %9s %12s\n' case libc library overhead "x one miss"
# library (default or wide), case, what the row shows
while read -r way kind label; do
  libc=$(per_call libc "$kind")
  mine=$(per_call "$way" "$kind")
  awk -v l="$label" -v a="$libc" -v b="$mine" -v miss="$miss" 'BEGIN {
    printf "%-34s %8.0f %8.0f %9.0f %12.2f\n", l, a, b, b - a, (b - a) / miss }'
done <<'CASES'
library open_close-pass-through default: open+close, passed through
library open_close-redirected default: open+close, moved
library open_close-outside default: open+close, outside a snap
library create_unlink-pass-through default: create+unlink, passed through
library create_unlink-redirected default: create+unlink, moved
wide open_close-pass-through wide: open64+close, /dev/shm/other
wide open_close-redirected wide: open64+close, moved
wide open_close-outside wide: open64+close, outside a snap
wide stat-pass-through wide: stat, /dev/shm/other
wide stat-redirected wide: stat, moved
wide readdir wide: readdir, a 1000-entry folder
wide glob wide: glob, /tmp/FOLDER/file-1*
wide stat-relative-pass-through wide: stat, other (in /dev/shm)
wide stat-relative-redirected wide: stat, shm-... (in /dev/shm)
wide connect-inet wide: connect, AF_INET
wide getsockname-inet-storage wide: getsockname, AF_INET, storage room
wide getsockname-inet-small wide: getsockname, AF_INET, sockaddr_in room
wide sendto-inet wide: sendto, AF_INET
wide sendto_recvfrom-inet-storage wide: sendto+recvfrom, AF_INET, storage room
wide sendto_recvfrom-inet-small wide: sendto+recvfrom, AF_INET, sockaddr_in room
CASES

echo
for kind in open_close-pass-through open_close-redirected open_close-outside; do
  for way in library wide; do
    extra=$(($(allocations "$way" "$kind" 1000) - $(allocations "$way" "$kind" 0)))
    echo "heap allocations in 1000 calls, $way, $kind: $extra"
    if [ "$extra" -ne 0 ]; then
      echo "FAIL: the library allocated" >&2
      exit 1
    fi
  done
done
