#!/usr/bin/env bash
# scripts/db-server.sh with its data folder named relative to the working folder, as the
# README's "SHW_DB_DIR=.demo/db scripts/db-server.sh stop" and "start" name it: the server
# starts, stops and starts again on the same data, reachable by the env file it writes.
set -euo pipefail
repo=$1
tmp=$(mktemp -d)
db=$repo/scripts/db-server.sh
cleanup() { (cd "$tmp" && SHW_DB_DIR=rel/db "$db" stop >/dev/null 2>&1) || true; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -n 20 "$tmp/rel/db/mysqld.err" "$tmp/rel/db/install.log" 2>/dev/null >&2 || true; exit 1; }
cd "$tmp"

sql() { # QUERY: through the socket the env file names, as a test that sourced it would
    (
        # shellcheck disable=SC1091
        source rel/db/env
        mariadb --no-defaults --protocol=socket --socket="$SHW_TEST_DB_SOCKET" -uroot -N -e "$1"
    )
}

SHW_DB_DIR=rel/db "$db" start >"$tmp/out" 2>&1 || fail "first start: $(cat "$tmp/out")"
sock=$(sed -n 's/^export SHW_TEST_DB_SOCKET=//p' rel/db/env)
[ "$sock" = "$tmp/rel/db/mysqld.sock" ] || fail "env names the socket '$sock', not an absolute path in the folder"
[ -d "$tmp/rel/db/data/mysql" ] || fail "the data are not in the folder named"
sql "CREATE DATABASE kept; CREATE TABLE kept.t (v INT); INSERT INTO kept.t VALUES (41)" || fail "first server not reachable"

SHW_DB_DIR=rel/db "$db" stop || fail "stop"
if SHW_DB_DIR=rel/db "$db" status >/dev/null 2>&1; then fail "still running after stop"; fi

# From another working folder, with the same folder named relative to it.
mkdir -p sub
(cd sub && SHW_DB_DIR=../rel/db "$db" start) >"$tmp/out" 2>&1 || fail "second start: $(cat "$tmp/out")"
[ "$(sql 'SELECT v FROM kept.t')" = 41 ] || fail "the second start does not serve the first one's data"
echo "db-server.sh: a relative data folder starts, stops and starts again"
