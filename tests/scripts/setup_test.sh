#!/usr/bin/env bash
# scripts/setup.sh on a bare machine and on a complete one, with stand-ins for the package
# tools on PATH that record how they were called.
set -euo pipefail
repo=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
export CALLS=$tmp/calls

stand_in() { # NAME BODY
    printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n%s\n' "$1" "$2" >"$tmp/bin/$1"
    chmod +x "$tmp/bin/$1"
}
stand_in id 'echo 0'
stand_in dpkg 'exit 0'
stand_in apt-get 'exit 0'
fail() { echo "FAIL: $*" >&2; echo "calls:" >&2; cat "$CALLS" >&2 || true; exit 1; }

# Bare: dpkg-query knows none of the packages and exits 1, as the real one does.
stand_in dpkg-query 'for p; do case $p in -*) ;; *) echo "dpkg-query: no packages found matching $p" >&2 ;; esac; done; exit 1'
: >"$CALLS"
PATH="$tmp/bin:$PATH" bash "$repo/scripts/setup.sh" >"$tmp/out" 2>&1 || fail "exit $? on a bare machine: $(cat "$tmp/out")"
[ "$(grep -c '^apt-get update' "$CALLS")" -eq 1 ] || fail "apt-get update not asked once"
install=$(grep '^apt-get install' "$CALLS") || fail "apt-get install not asked"
[ "$(grep -c '^apt-get install' "$CALLS")" -eq 1 ] || fail "more than one apt-get install"
for p in qt6-base-dev libqt6sql6-mysql mariadb-server libgtest-dev cmake ninja-build; do
    grep -qw -- "$p" <<<"$install" || fail "$p not installed"
done
grep -q 'installing' "$tmp/out" || fail "it does not say what it installs"

# Complete: every package reported installed, nothing asked of apt.
stand_in dpkg-query 'for p; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done'
: >"$CALLS"
PATH="$tmp/bin:$PATH" bash "$repo/scripts/setup.sh" >"$tmp/out" 2>&1 || fail "exit $? when complete"
if grep -q '^apt-get' "$CALLS"; then fail "apt-get asked on a complete machine"; fi
echo "setup.sh: bare and complete machines handled"
