#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a test verdict: packages, build, a
# throwaway MariaDB, every test; then the package test when dist/ holds a package that
# scripts/package.sh built. Exits non-zero when either fails.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${SHW_BUILD_DIR:-$repo/build}
export SHW_DB_DIR=${SHW_DB_DIR:-$repo/.dbserver}

"$repo/scripts/setup.sh"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHW_WERROR=ON >/dev/null
ninja -C "$build"

cleanup() { "$repo/scripts/db-server.sh" stop || true; }
trap cleanup EXIT INT TERM

"$repo/scripts/db-server.sh" start >/dev/null
# shellcheck disable=SC1091
source "$SHW_DB_DIR/env"

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/shw-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"

set +e
ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$(nproc)"
status=$?
set -e

if compgen -G "$repo/dist/shahengtong_*.deb" >/dev/null; then
  "$repo/tests/package/package_test.sh" || status=1
fi
exit $status
