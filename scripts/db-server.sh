#!/usr/bin/env bash
# A throwaway MariaDB server on 127.0.0.1 for tests and the demo.
#   db-server.sh start    start (or reuse) the server; prints how to reach it
#   db-server.sh stop     stop it by the pid in its pid file
#   db-server.sh status   running or not, and how to reach it
#   db-server.sh purge    stop it and delete its data folder
#   db-server.sh load-schemas [--demo]
#                         (re)create the application database qzp_work and the production
#                         database newcrm from db/*.sql (names: $SHW_APPDB_NAME,
#                         $SHW_ERPDB_NAME), point qzp_work's ERPDB.* settings at newcrm on
#                         this server, and with --demo add the demo factory
# With SHW_DB_NOSYNC=1 (scripts/test.sh) a server it starts runs under eatmydata: its
# fsyncs are skipped, which makes creating and dropping the tests' databases several times
# faster; nothing on it has to survive a crash of the machine.
# With SHW_DB_SQL_MODE set, a server it starts runs with that sql_mode (scripts/test.sh runs
# the database tests again under the modes factories configure).
# State lives in $SHW_DB_DIR (default: <repo>/.dbserver; a relative one is taken from the
# working folder). "$SHW_DB_DIR/env" holds the SHW_TEST_DB_* variables the tests read;
# source it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
# Absolute: mariadbd reads a relative data folder from its own base folder (/usr), not from ours.
D=$(realpath -m -- "${SHW_DB_DIR:-$repo/.dbserver}")
PIDFILE=$D/mysqld.pid
SOCK=$D/mysqld.sock
ENVFILE=$D/env

admin() { mariadb-admin --no-defaults --protocol=socket --socket="$SOCK" -uroot "$@"; }
client() { mariadb --no-defaults --protocol=socket --socket="$SOCK" -uroot "$@"; }

running_pid() {
  [ -f "$PIDFILE" ] || return 1
  local pid
  pid=$(cat "$PIDFILE" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && echo "$pid"
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The port of the last start when it is still free: a client that stays up (the demo's
# program) reconnects after a stop and start as it would to a restarted real server.
pick_port() {
  local p
  if [ "${1:-1}" = 1 ] && [ -f "$D/port" ]; then
    p=$(cat "$D/port")
    if [ -n "$p" ] && port_free "$p"; then echo "$p"; return 0; fi
  fi
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 30000))
    if port_free "$p"; then echo "$p"; return 0; fi
  done
  return 1
}

write_env() {
  cat >"$ENVFILE" <<ENV
export SHW_TEST_DB_HOST=127.0.0.1
export SHW_TEST_DB_PORT=$1
export SHW_TEST_DB_USER=root
export SHW_TEST_DB_PASSWORD=
export SHW_TEST_DB_SOCKET=$SOCK
ENV
}

start() {
  mkdir -p "$D"
  if pid=$(running_pid) && admin ping >/dev/null 2>&1; then
    cat "$ENVFILE"
    return 0
  fi
  # Every server that starts clears the temporary tables left in its temporary folder: each
  # keeps its own, beside its data, so that no other server's start pulls them away mid-query.
  mkdir -p "$D/tmp"
  if [ ! -d "$D/data/mysql" ]; then
    rm -rf "$D/data"
    mariadb-install-db --no-defaults --user=root --datadir="$D/data" --tmpdir="$D/tmp" \
      --auth-root-authentication-method=normal --skip-test-db >"$D/install.log" 2>&1 ||
      { cat "$D/install.log" >&2; return 1; }
  fi
  local port
  local nosync=() mode=()
  if [ -n "${SHW_DB_SQL_MODE:-}" ]; then
    mode=(--sql-mode="$SHW_DB_SQL_MODE")
  fi
  if [ "${SHW_DB_NOSYNC:-0}" = 1 ] && command -v eatmydata >/dev/null; then
    nosync=(eatmydata)
  fi
  for attempt in 1 2 3 4 5; do
    port=$(pick_port "$attempt") || { echo "db-server.sh: no free port" >&2; return 1; }
    rm -f "$PIDFILE" "$SOCK"
    : >"$D/mysqld.err"
    setsid "${nosync[@]}" mariadbd --no-defaults --user=root --datadir="$D/data" --tmpdir="$D/tmp" \
      --bind-address=127.0.0.1 --port="$port" --socket="$SOCK" --pid-file="$PIDFILE" --log-error="$D/mysqld.err" \
      --skip-name-resolve --skip-log-bin --character-set-server=utf8mb4 \
      --collation-server=utf8mb4_general_ci --innodb-buffer-pool-size=64M \
      --max-connections=500 "${mode[@]}" </dev/null >/dev/null 2>&1 &
    for _ in $(seq 1 300); do
      if admin ping >/dev/null 2>&1; then break; fi
      if grep -q 'Address already in use' "$D/mysqld.err" 2>/dev/null; then break; fi
      sleep 0.1
    done
    if admin ping >/dev/null 2>&1; then
      # TCP logins from 127.0.0.1 do not match root@localhost under skip-name-resolve.
      client -e "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
                 GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;"
      write_env "$port"
      echo "$port" >"$D/port"
      cat "$ENVFILE"
      return 0
    fi
    if pid=$(running_pid); then kill -TERM "$pid" 2>/dev/null || true; fi
    grep -q 'Address already in use' "$D/mysqld.err" 2>/dev/null || break
  done
  echo "db-server.sh: the server did not start; its log:" >&2
  tail -n 30 "$D/mysqld.err" >&2 || true
  return 1
}

stop() {
  local pid
  if pid=$(running_pid); then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  rm -f "$PIDFILE" "$ENVFILE"
}

status() {
  if running_pid >/dev/null && admin ping >/dev/null 2>&1; then
    echo "running (pid $(cat "$PIDFILE"))"
    cat "$ENVFILE"
  else
    echo "stopped"
    return 3
  fi
}

load_schemas() {
  local app=${SHW_APPDB_NAME:-qzp_work} erp=${SHW_ERPDB_NAME:-newcrm} port
  running_pid >/dev/null && admin ping >/dev/null 2>&1 || { echo "db-server.sh: not running" >&2; return 1; }
  port=$(sed -n 's/^export SHW_TEST_DB_PORT=//p' "$ENVFILE")
  client -e "DROP DATABASE IF EXISTS \`$app\`; CREATE DATABASE \`$app\` CHARACTER SET utf8mb4;
             DROP DATABASE IF EXISTS \`$erp\`; CREATE DATABASE \`$erp\` CHARACTER SET utf8mb4;"
  client "$app" <"$repo/db/app_schema.sql"
  client "$erp" <"$repo/db/erp_schema.sql"
  client "$app" -e "INSERT INTO global_cfg(sKey, sVal) VALUES ('ERPDB.SERVER', '127.0.0.1'),
    ('ERPDB.PORT', '$port'), ('ERPDB.NAME', '$erp'), ('ERPDB.USER', 'root'), ('ERPDB.PASSWORD', '')"
  if [ "${1:-}" = "--demo" ]; then
    sed -e "s/^USE qzp_work;/USE \`$app\`;/" -e "s/^USE newcrm;/USE \`$erp\`;/" "$repo/db/demo_data.sql" | client
  fi
  echo "db-server.sh: databases $app and $erp loaded${1:+ ($1)}"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  purge) stop; rm -rf "$D" ;;
  load-schemas) load_schemas "${2:-}" ;;
  *) echo "usage: $0 start|stop|status|purge|load-schemas [--demo]" >&2; exit 2 ;;
esac
