#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks one property of a built library file.
#   check_binary.sh CHECK LIBRARY [REFERENCE]
# READELF names the readelf for the library's architecture (GNU or LLVM).
# EXPORTS lists the names the library must export (NAME@VERSION or
# NAME@@VERSION for one with a version); GLIBC_FLOOR is the newest
# glibc symbol version it may need; NOTE the text of the library's own note.
# For the wide library, ROUTES (src/wide/routes.txt) and LIBC (the target's
# libc.so.6) add the routes to EXPORTS, worked out here from libc's own
# table rather than taken from the build that made the library.
#
# Every tool's whole output is read into a variable before it is looked at:
# a pipe into `grep -q` lets grep quit early, and the tool's SIGPIPE would then
# decide the verdict.
set -euo pipefail
check=$1 lib=$2 reference=${3:-}
readelf=${READELF:-readelf}

fail() { echo "FAIL ($check): $*" >&2; exit 1; }
has() { grep -q -E -- "$1" <<<"$2"; }

# One line per dynamic symbol: name (without version), section index, type,
# binding, visibility, name as shown. Bracketed notes that some architectures
# add after the visibility (ppc64's [<localentry>: 8]) are dropped first.
dynamic_symbols() {
  local table
  table=$("$readelf" --dyn-syms -W "$1")
  awk '$1 ~ /^[0-9]+:$/ {
    line = $0
    gsub(/\[[^]]*\]/, "", line)
    if (split(line, f, " ") < 8) next
    name = f[8]; sub(/@.*/, "", name)
    print name, f[7], f[4], f[5], f[6], f[8]
  }' <<<"$table"
}

# Size of a section in hexadecimal, or nothing when there is no such section.
section_size() {
  local sections
  sections=$("$readelf" -SW "$1")
  awk -v name="$2" '{
    line = $0
    if (!sub(/^ *\[ *[0-9]+\] */, "", line)) next
    split(line, f, " ")
    if (f[1] == name) print f[5]
  }' <<<"$sections"
}

# The names a library of routes must export: every route plainly, whether
# this libc has it or only a newer one (stat before glibc 2.33, execveat
# before 2.34), but a 64-bit-time form only where libc has one (32-bit
# targets); and a route marked "versions" of which libc has different
# functions (told apart by their addresses) under several versions, as each
# of libc's names for it. libdl is read beside libc.
libc_routes() {
  local table="" file
  for file in "$LIBC" "$(dirname "$LIBC")/libdl.so.2"; do
    [ -f "$file" ] && table+=$("$readelf" --dyn-syms -W "$file")$'\n'
  done
  awk 'NR == FNR {
      if ($1 !~ /^[0-9]+:$/) next
      line = $0
      gsub(/\[[^]]*\]/, "", line)
      if (split(line, f, " ") < 8 || (f[4] != "FUNC" && f[4] != "IFUNC") || f[7] == "UND") next
      name = f[8]; sub(/@.*/, "", name)
      names[name] = names[name] " " f[8]
      if (!((name, f[2]) in seen)) { seen[name, f[2]] = 1; functions[name]++ }
      next
    }
    /^#/ || NF == 0 || ($2 == "time64" && !($1 in names)) { next }
    $2 == "versions" && functions[$1] > 1 { n = split(names[$1], v, " "); for (i = 1; i <= n; i++) print v[i]; next }
    { print $1 }' <(echo "$table") "$ROUTES" | sort -u
}

case $check in
exports)
  [ -n "${EXPORTS:-}" ] || fail "EXPORTS is not set"
  if [ -n "${ROUTES:-}" ]; then
    routes=$(libc_routes)
    [ "$(wc -l <<<"$routes")" -gt 100 ] || fail "too few routes worked out from $LIBC and $ROUTES: $routes"
    EXPORTS+=" $routes"
  fi
  symbols=$(dynamic_symbols "$lib")
  [ -n "$symbols" ] || fail "no dynamic symbols read"
  # A name with a version is given as readelf shows it (NAME@VERSION, or
  # NAME@@VERSION for the default one); the others must have none.
  versions=$(for name in $EXPORTS; do if [[ $name == *@* ]]; then echo "${name##*@}"; fi; done | sort -u)
  # The linker may add an absolute symbol for each version it defines.
  actual=$(awk -v versions="$versions" 'BEGIN { split(versions, v, "\n"); for (i in v) node[v[i]] = 1 }
    $2 != "UND" && $4 != "LOCAL" && $1 != "" && !($2 == "ABS" && $3 == "OBJECT" && ($1 in node)) {print $6, $3, $4, $5}' <<<"$symbols" | sort)
  expected=$(for name in $EXPORTS; do echo "$name FUNC GLOBAL DEFAULT"; done | sort)
  [ "$actual" = "$expected" ] || fail "exported symbols differ:"$'\n'"$(diff <(echo "$expected") <(echo "$actual") || true)"
  # Beyond those, a version node would tie the names to it and stop them
  # interposing libc's.
  info=$("$readelf" -VW "$lib")
  defined=$(awk '/Version definition section/ {on = 1; next} /^Version/ {on = 0}
    on && /Name:/ && !/Flags: BASE/ {sub(/.*Name: /, ""); print $1}' <<<"$info" | sort -u)
  [ "$defined" = "$versions" ] || fail "the library defines the versions [$defined], not [$versions]"
  ;;
needed)
  # libc alone where the target's libc defines dlsym (glibc 2.34 on), else
  # libdl.so.2 beside it.
  [ -n "${LIBC:-}" ] && [ -f "$LIBC" ] || fail "LIBC names no file: ${LIBC:-}"
  libc_symbols=$(dynamic_symbols "$LIBC")
  [ -n "$libc_symbols" ] || fail "no dynamic symbols read from $LIBC"
  expected="libc.so.6 libdl.so.2 "
  if awk '$1 == "dlsym" && $2 != "UND" {found = 1} END {exit !found}' <<<"$libc_symbols"; then
    expected="libc.so.6 "
  fi
  dynamic=$("$readelf" -dW "$lib")
  needed=$(sed -n 's/.*NEEDED.*\[\(.*\)\].*/\1/p' <<<"$dynamic" | sort | tr '\n' ' ')
  [ "$needed" = "$expected" ] || fail "NEEDED entries are: $needed (expected $expected)"
  ;;
runtime)
  # Nothing from the C++ runtime or the unwinder: no exceptions, RTTI or iostreams.
  symbols=$(dynamic_symbols "$lib")
  [ -n "$symbols" ] || fail "no dynamic symbols read"
  undefined=$(awk '$2 == "UND" && $1 != "" {print $1}' <<<"$symbols")
  [ -n "$undefined" ] || fail "no undefined symbols read"
  bad=$(grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast|__aeabi_unwind)' <<<"$undefined" | grep -v '^__cxa_finalize$' || true)
  [ -z "$bad" ] || fail "needs C++ runtime symbols: $bad"
  ;;
glibc-floor)
  [ -n "${GLIBC_FLOOR:-}" ] || fail "GLIBC_FLOOR is not set"
  symbols=$(dynamic_symbols "$lib")
  # Only the versions it needs: those it defines for its own routes are libc's names, not needs.
  needs=$(awk '$2 == "UND"' <<<"$symbols")
  versions=$(grep -o 'GLIBC_[0-9][0-9.]*' <<<"$needs" | sed 's/GLIBC_//' | sort -u -V || true)
  [ -n "$versions" ] || fail "no glibc versions found"
  newest=$(tail -n 1 <<<"$versions")
  highest=$(printf '%s\n%s\n' "$newest" "$GLIBC_FLOOR" | sort -V | tail -n 1)
  [ "$highest" = "$GLIBC_FLOOR" ] || fail "needs GLIBC_$newest (floor $GLIBC_FLOOR): $(grep -F "GLIBC_$newest" <<<"$needs" | awk '{print $6}' | tr '\n' ' ')"
  echo "newest glibc symbol version needed: $newest"
  ;;
self-binding)
  # A dynamic relocation against these would let another definition win.
  relocations=$("$readelf" -rW "$lib")
  [ -n "$relocations" ] || fail "no relocations read"
  if has '[[:space:]](debug|get_snap_name)([@[:space:]]|$)' "$relocations"; then
    fail "calls of its own helpers go through the dynamic linker: $(grep -E '[[:space:]](debug|get_snap_name)([@[:space:]]|$)' <<<"$relocations")"
  fi
  ;;
hardening)
  dynamic=$("$readelf" -dW "$lib")
  segments=$("$readelf" -lW "$lib")
  has 'FLAGS\)?[[:space:]].*BIND_NOW|FLAGS_1\)?[[:space:]].*NOW' "$dynamic" || fail "not linked with -z now"
  has 'GNU_RELRO' "$segments" || fail "no RELRO segment"
  if has 'TEXTREL' "$dynamic"; then fail "text relocations"; fi
  ;;
no-constructors)
  # Whatever start-up code there is comes from the toolchain, as in a library
  # with nothing of its own.
  [ -n "$(section_size "$lib" .dynsym)" ] || fail "no sections read"
  for section in .init_array .fini_array .ctors .dtors; do
    mine=$(section_size "$lib" "$section") theirs=$(section_size "$reference" "$section")
    [ "${mine:-0}" = "${theirs:-0}" ] || fail "$section holds 0x${mine:-0} bytes, the toolchain's alone 0x${theirs:-0}"
  done
  ;;
writable-caches)
  # Each looked-up next definition is stored on its first call, so none of
  # those caches may sit in read-only data (RELRO included).
  symbols=$("$readelf" -sW "$lib")
  sections=$("$readelf" -SW "$lib")
  indexes=$(awk '$1 ~ /^[0-9]+:$/ {
    line = $0
    gsub(/\[[^]]*\]/, "", line)
    if (split(line, f, " ") >= 8 && f[4] == "OBJECT" && f[8] ~ /(next|original)_/) print f[7]
  }' <<<"$symbols" | sort -u)
  [ -n "$indexes" ] || fail "no caches found in the symbol table"
  for index in $indexes; do
    name=$(awk -v i="$index" '{
      if (!match($0, /^ *\[ *[0-9]+\]/)) next
      n = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", n)
      line = $0; sub(/^ *\[ *[0-9]+\] */, "", line); split(line, f, " ")
      if (n + 0 == i + 0) print f[1]
    }' <<<"$sections")
    case $name in
    "" | .rodata* | .data.rel.ro*) fail "caches of next definitions in section ${name:-$index}" ;;
    esac
  done
  ;;
version-note)
  # The library's name, kind and version, in a note that the loader's view of
  # the file (the program headers) reaches, as readelf -n and strings show it.
  [ -n "${NOTE:-}" ] || fail "NOTE is not set"
  segments=$("$readelf" -lW "$lib")
  in_note=$(awk '
    /^Program Headers:/ { headers = 1; next }
    /^ *Section to Segment mapping:/ { headers = 0; mapping = 1; next }
    headers && $1 == "Type" { next }
    headers && NF == 0 { headers = 0 }
    headers && $1 ~ /^[A-Z0-9_+]+$/ && $2 ~ /^0x/ { type[count++] = $1 }
    mapping && $1 ~ /^[0-9]+$/ {
      for (i = 2; i <= NF; i++) if ($i == ".note.shm-marigold-wrap" && type[$1 + 0] == "NOTE") print "yes"
    }' <<<"$segments")
  [ -n "$in_note" ] || fail "no PT_NOTE segment holds .note.shm-marigold-wrap:"$'\n'"$segments"
  notes=$("$readelf" -nW "$lib")
  bytes=$(awk '
    /shm-marigold-wrap/ { owner = 1 }
    owner && /description data:/ { sub(/.*description data: */, ""); data = 1 }
    data { for (i = 1; i <= NF; i++) { if ($i !~ /^[0-9a-f][0-9a-f]$/) exit; printf "\\x%s", $i } }
    ' <<<"$notes")
  [ -n "$bytes" ] || fail "readelf -n shows no note of shm-marigold-wrap:"$'\n'"$notes"
  # The text ends with its terminating zero.
  text=$(printf %b "${bytes%\\x00}")
  [ "$text" = "$NOTE" ] || fail "the note says '$text', not '$NOTE'"
  contents=$(LC_ALL=C tr -c '[:print:]' '\n' <"$lib")
  grep -q -x -F -- "$NOTE" <<<"$contents" || fail "the note's text is not a string of the file"
  ;;
*) fail "unknown check" ;;
esac
echo "ok ($check)"
