#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every function the target's glibc defines is classified:
#   libc_functions.sh TABLE ROUTES LIBC
# TABLE is src/wide/libc_functions.txt, ROUTES src/wide/routes.txt, LIBC the
# target's libc.so.6 (libdl, librt and libpthread are read beside it, where
# they exist). READELF names the readelf for its architecture. Every version
# of every defined function (FUNC or IFUNC) must be a route, or in exactly one
# of the table's two blocks; a name classified twice fails too. Prints the
# routes that glibc defines in several versions.
#
# Every tool's whole output is read into a variable before it is looked at
# (see check_binary.sh).
set -euo pipefail
table=$1 routes=$2 libc=$3
readelf=${READELF:-readelf}

fail() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$libc" ] || fail "no libc at $libc"

# name class (route, unmoved, none), one a line, from both lists.
classes=$(awk '
  FNR == 1 { route_file = (FILENAME == ARGV[1]); section = "" }
  /^#/ || /^[[:space:]]*$/ { next }
  route_file { print $1, "route"; next }
  /^\[not moved\]$/ { section = "unmoved"; next }
  /^\[not a path function\]$/ { section = "none"; next }
  section == "" { print "?", "outside a block: " $0; next }
  section == "unmoved" && NF < 2 { print "?", "no reason given: " $0; next }
  { print $1, section }
' "$routes" "$table")
malformed=$(awk '$1 == "?" { $1 = ""; print }' <<<"$classes")
[ -z "$malformed" ] || fail "malformed lines in the lists:"$'\n'"$malformed"
twice=$(awk '{ n[$1]++; c[$1] = c[$1] " " $2 } END { for (k in n) if (n[k] > 1) print k ":" c[k] }' <<<"$classes" | sort)
[ -z "$twice" ] || fail "classified more than once:"$'\n'"$twice"

# name@version of every function the libraries define.
symbols=""
for file in "$libc" "$(dirname "$libc")"/{libdl.so.2,librt.so.1,libpthread.so.0}; do
  [ -f "$file" ] || continue
  table_text=$("$readelf" --dyn-syms -W "$file")
  symbols+=$(awk '$1 ~ /^[0-9]+:$/ {
    line = $0
    gsub(/\[[^]]*\]/, "", line)   # notes such as ppc64 [<localentry>: 8]
    if (split(line, f, " ") < 8) next
    if ((f[4] == "FUNC" || f[4] == "IFUNC") && f[7] != "UND") print f[8]
  }' <<<"$table_text")$'\n'
done
symbols=$(grep -v '^$' <<<"$symbols" | sed 's/@@*/ /' | sort -u)
[ -n "$symbols" ] || fail "no functions read from $libc"

unclassified=$(awk 'NR == FNR { class[$1] = $2; next }
  !($1 in class) { v[$1] = v[$1] " " $2 }
  END { for (k in v) print k " (" substr(v[k], 2) ")" }' <(echo "$classes") <(echo "$symbols") | sort)
[ -z "$unclassified" ] || fail "functions of $libc that no list classifies (add each to src/wide/routes.txt or to a block of src/wide/libc_functions.txt):"$'\n'"$unclassified"

counted=$(awk '{ n[$1] = 1 } END { print length(n) }' <<<"$symbols")
echo "ok: $counted functions ($(wc -l <<<"$symbols") versions) of $libc classified"
awk 'NR == FNR { if ($2 == "route") route[$1] = 1; next }
  ($1 in route) { v[$1] = v[$1] " " $2; n[$1]++ }
  END { for (k in v) if (n[k] > 1) print "  route in several versions: " k ":" v[k] }' \
  <(echo "$classes") <(echo "$symbols") | sort
