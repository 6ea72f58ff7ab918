#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Counts instructions per call with callgrind (the same count on a busy
# machine as on an idle one), compares each library's overhead over bare libc
# with the cost of one getenv miss measured in the same run, and checks with
# memcheck that no call allocates.
# Then counts whole processes (start-up and a few everyday programs) bare,
# with an empty preloaded library and with each library.
#   bench/callgrind.sh [BUILD_DIR]     (default build/bench, from `cmake --preset bench`)
# SHM_BENCH_OTHER_WIDE and SHM_BENCH_OTHER_DEFAULT name other builds of the
# libraries to measure in their place (an earlier one, for figures before and
# after a change).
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
wide lstat-name=f123.c wide: lstat, f123.c
wide lstat-name=d3/f123.c wide: lstat, d3/f123.c
wide lstat-name=d3/../d3/f123.c wide: lstat, d3/../d3/f123.c
wide lstat-name=x/y/z/entry-0001-long-name.c wide: lstat, x/y/z/entry-0001-long-name.c
wide lstat-name=d3/../some-longer-folder-name-here/and-a-long-file-name-for-te.c wide: lstat, 64 bytes, 4 components, a ..
wide lstat-name=sources-of-the-project/library/include-folder/header-file-00.hpp wide: lstat, 64 bytes, 4 components
wide lstat-file wide: lstat, a file
wide lstat-link=abc wide: lstat, a link to abc
wide lstat-link=/usr/lib/a-long-folder-name wide: lstat, a link to a long name
wide lstat-link=/dev/shm/snap.bench-app.shm-x wide: lstat, a link to a moved name
wide connect-inet wide: connect, AF_INET
wide getsockname-inet-storage wide: getsockname, AF_INET, storage room
wide getsockname-inet-small wide: getsockname, AF_INET, sockaddr_in room
wide sendto-inet wide: sendto, AF_INET
wide sendto_recvfrom-inet-storage wide: sendto+recvfrom, AF_INET, storage room
wide sendto_recvfrom-inet-small wide: sendto+recvfrom, AF_INET, sockaddr_in room
CASES

# Whole processes: instructions from the first to the last, bare, with a
# preloaded library that holds nothing (the loader's own cost of any preload)
# and with each library, SNAP_INSTANCE_NAME set throughout.
src=$(cd "$(dirname "$calls")/../src" && pwd)
default_lib=${SHM_BENCH_OTHER_DEFAULT:-$src/libshm-marigold-wrap.so}
wide_lib=${SHM_BENCH_OTHER_WIDE:-$src/libshm-marigold-wrap-wide.so}
cc -shared -fPIC -x c /dev/null -o "$work/empty.so"
whole() {
  local preload=$1
  shift
  # (Python's hashes fixed, so that each run of it does the same work.)
  env SNAP_INSTANCE_NAME=bench-app PYTHONHASHSEED=0 PYTHONDONTWRITEBYTECODE=1 ${preload:+LD_PRELOAD=$preload} \
    valgrind --tool=callgrind \
    --callgrind-out-file="$work/whole" "$@" >/dev/null 2>&1 </dev/null
  awk '/^(summary|totals):/ {print $2; exit}' "$work/whole"
}
# A repository of 300 files in 10 folders, committed, for git status.
repo=$work/repo
mkdir -p "$repo"
for d in $(seq 0 9); do
  mkdir -p "$repo/d$d"
  for f in $(seq 0 29); do echo "$d $f" >"$repo/d$d/f$((d * 30 + f)).c"; done
done
# Files older than the index, so that no run has to read them to tell them unchanged.
find "$repo" -name '*.c' -exec touch -d @1577836800 {} +
git -C "$repo" init -q && git -C "$repo" add . &&
  git -C "$repo" -c user.name=bench -c user.email=bench@localhost commit -q -m files &&
  git -C "$repo" status --short >/dev/null # the index settled before the runs
modules="json, re, os, sys, subprocess, collections, datetime, pathlib, tempfile, argparse, logging, typing"
echo
echo "Whole processes, instructions (callgrind), over bare and over the empty preload"
printf '%-40s %8s %11s %8s %9s %9s\n' run library instructions "x bare" "x empty" "- empty"
# label | working directory | command
while IFS='|' read -r label folder command; do
  eval "set -- $command"
  cd "$folder"
  bare=$(whole "" "$@") empty=$(whole "$work/empty.so" "$@")
  for way in bare empty default wide; do
    case $way in
    bare) count=$bare ;;
    empty) count=$empty ;;
    default) count=$(whole "$default_lib" "$@") ;;
    wide) count=$(whole "$wide_lib" "$@") ;;
    esac
    awk -v l="$label" -v w="$way" -v c="$count" -v b="$bare" -v e="$empty" 'BEGIN {
      printf "%-40s %8s %11d %8.4f %9.4f %+9d\n", l, w, c, c / b, c / e, c - e }'
  done
  cd - >/dev/null
done <<RUNS
git --version|$PWD|git --version
/bin/true|$PWD|/bin/true
git status --short (300 files)|$repo|git status --short
find /usr/include -name '*.nomatch'|$PWD|find /usr/include -name '*.nomatch'
python3 importing 12 modules|$PWD|/usr/bin/python3 -c 'import $modules'
RUNS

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
