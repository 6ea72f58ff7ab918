#!/usr/bin/env bash
# Checks one property of the built library file.
#   check_binary.sh CHECK LIBRARY [REFERENCE]
# READELF and OBJDUMP name the binutils for the library's architecture.
set -euo pipefail
check=$1 lib=$2 reference=${3:-}
readelf=${READELF:-readelf} objdump=${OBJDUMP:-objdump}

fail() { echo "FAIL ($check): $*" >&2; exit 1; }

# Name, type, binding and visibility of every symbol the file defines for others.
defined_symbols() { "$readelf" --dyn-syms -W "$1" | awk '$7 != "UND" && $5 != "LOCAL" && $8 != "" && $1 ~ /^[0-9]+:$/ {print $8, $4, $5, $6}' | sort; }
section_size() { "$readelf" -SW "$1" | awk -v name="$2" '$2 == name {print $6} $3 == name {print $7}'; }

case $check in
exports)
  expected=$'debug FUNC GLOBAL DEFAULT\nget_snap_name FUNC GLOBAL DEFAULT\nopen FUNC GLOBAL DEFAULT\nunlink FUNC GLOBAL DEFAULT'
  actual=$(defined_symbols "$lib")
  [ "$actual" = "$expected" ] || fail "exported symbols are"$'\n'"$actual"
  # A version node would tie the four names to it and stop them interposing libc's.
  if "$readelf" -SW "$lib" | grep -q -E 'VERDEF|\.gnu\.version_d'; then fail "the library defines symbol versions"; fi
  ;;
needed)
  needed=$("$readelf" -dW "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
  [ "$needed" = "libc.so.6 libdl.so.2 " ] || fail "NEEDED entries are: $needed"
  ;;
runtime)
  # Nothing from the C++ runtime or the unwinder: no exceptions, RTTI or iostreams.
  undefined=$("$readelf" --dyn-syms -W "$lib" | awk '$7 == "UND" && $8 != "" {print $8}')
  bad=$(grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast)' <<<"$undefined" | grep -v '^__cxa_finalize' || true)
  [ -z "$bad" ] || fail "needs C++ runtime symbols: $bad"
  ;;
glibc-floor)
  # The newest glibc symbol version needed must be no later than 2.17.
  versions=$("$objdump" -T "$lib" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/GLIBC_//' | sort -u -V)
  [ -n "$versions" ] || fail "no glibc versions found"
  newest=$(tail -n 1 <<<"$versions")
  [ "$(printf '%s\n2.17\n' "$newest" | sort -V | tail -n 1)" = 2.17 ] || fail "needs GLIBC_$newest: $("$objdump" -T "$lib" | grep "GLIBC_$newest")"
  ;;
self-binding)
  # A dynamic relocation against these would let another definition win.
  relocs=$("$readelf" -rW "$lib" | grep -E '[[:space:]](debug|get_snap_name)([@[:space:]]|$)' || true)
  [ -z "$relocs" ] || fail "calls of its own helpers go through the dynamic linker: $relocs"
  ;;
hardening)
  "$readelf" -dW "$lib" | grep -q -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "not linked with -z now"
  "$readelf" -lW "$lib" | grep -q GNU_RELRO || fail "no RELRO segment"
  if "$readelf" -dW "$lib" | grep -q TEXTREL; then fail "text relocations"; fi
  ;;
no-constructors)
  # Whatever start-up code there is comes from the toolchain, as in a library
  # with nothing of its own.
  for section in .init_array .fini_array .ctors .dtors; do
    mine=$(section_size "$lib" "$section") theirs=$(section_size "$reference" "$section")
    [ "${mine:-0}" = "${theirs:-0}" ] || fail "$section holds ${mine:-0} bytes, the toolchain's alone ${theirs:-0}"
  done
  ;;
*) fail "unknown check" ;;
esac
echo "ok ($check)"
