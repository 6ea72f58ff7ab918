#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# scripts/old-root refuses a folder that is not its own, leaving it as it was,
# and says which archive it tried when it cannot read it.
#   old_root_test.sh SCRIPT
set -u
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

mkdir "$work/home"
echo keep >"$work/home/file"
if out=$("$script" "$work/home" 2>&1); then
  fail "made a root in a folder of other files"
fi
grep -q 'not made by scripts/old-root' <<<"$out" || fail "no reason given for refusing: $out"
[ "$(ls -A "$work/home")" = file ] && [ "$(cat "$work/home/file")" = keep ] || fail "the folder changed: $(ls -A "$work/home")"

if [ -r /usr/share/keyrings/debian-archive-keyring.gpg ] && command -v apt-get >/dev/null; then
  # Nothing listens on port 9 of this machine: apt-get update only warns.
  if out=$(OLD_ROOT_MIRROR=http://127.0.0.1:9/debian "$script" "$work/new" 2>&1); then
    fail "a root from an archive that cannot be reached"
  fi
  grep -q "archive at http://127.0.0.1:9/debian" <<<"$out" || fail "the message does not name the archive: $out"
fi
exit $status
