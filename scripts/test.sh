#!/usr/bin/env bash
# Everything from a fresh Debian 12 machine to a test verdict: packages, build, a
# throwaway MariaDB, every test; then the same tests (with the fuzz targets' kept inputs)
# once more in a build with AddressSanitizer and UndefinedBehaviorSanitizer
# (SHW_SANITIZE=0 leaves that run out); then the package test when dist/ holds a package
# that scripts/package.sh built. Exits non-zero when any of them fails.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${SHW_BUILD_DIR:-$repo/build}
export SHW_DB_DIR=${SHW_DB_DIR:-$repo/.dbserver}

"$repo/scripts/setup.sh"

# A clone in another folder (CI's) shares the compiled objects of this one through ccache:
# paths inside the checkout are hashed relative to it, and the build folder is left out.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$repo} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHW_WERROR=ON >/dev/null
ninja -C "$build"

# The sanitizer build: its own folder, the program, tools and tests only (no benchmarks).
sanitize=${SHW_SANITIZE:-1}
asan_build=${SHW_ASAN_BUILD_DIR:-$repo/build-asan}
if [ "$sanitize" = 1 ]; then
  # -O1 with line tables only: assertions stay, reports still name file and line, and the
  # build stays far smaller than with full debug information.
  san_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
  cmake -S "$repo" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1 -g1" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DSHW_WERROR=ON \
    -DSHW_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$san_flags" -DCMAKE_CXX_FLAGS="$san_flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
  ninja -C "$asan_build"
fi

cleanup() { "$repo/scripts/db-server.sh" stop || true; }
trap cleanup EXIT INT TERM

# A throwaway server that does not sync: every database test creates and drops its own
# database, and that is mostly waiting for the disk otherwise.
SHW_DB_NOSYNC=${SHW_DB_NOSYNC:-1} "$repo/scripts/db-server.sh" start >/dev/null
# shellcheck disable=SC1091
source "$SHW_DB_DIR/env"

export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/shw-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"

set +e
ctest --test-dir "$build" --output-on-failure --timeout 600 -j"$(nproc)"
status=$?
# The database tests again on servers configured as factories configure them: MySQL 8's
# default sql_mode with double quotes as name quotes, and with backslashes as plain
# characters in strings.
mysql8='ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION'
for extra in ANSI_QUOTES NO_BACKSLASH_ESCAPES; do
  echo "--- the database tests with sql_mode $mysql8,$extra"
  "$repo/scripts/db-server.sh" stop
  SHW_DB_SQL_MODE="$mysql8,$extra" SHW_DB_NOSYNC=${SHW_DB_NOSYNC:-1} \
    "$repo/scripts/db-server.sh" start >/dev/null || { status=1; continue; }
  # shellcheck disable=SC1091
  source "$SHW_DB_DIR/env" # a new port
  ctest --test-dir "$build" -L database --output-on-failure --timeout 600 -j"$(nproc)" ||
    status=1
done
"$repo/scripts/db-server.sh" stop
SHW_DB_NOSYNC=${SHW_DB_NOSYNC:-1} "$repo/scripts/db-server.sh" start >/dev/null
# shellcheck disable=SC1091
source "$SHW_DB_DIR/env"
if [ "$sanitize" = 1 ]; then
  echo "--- the same tests with AddressSanitizer and UndefinedBehaviorSanitizer"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$asan_build" --output-on-failure --timeout 900 -j"$(nproc)"
  asan_status=$?
  [ $status -ne 0 ] || status=$asan_status
fi
set -e

if compgen -G "$repo/dist/shahengtong_*.deb" >/dev/null; then
  "$repo/tests/package/package_test.sh" || status=1
fi
exit $status
