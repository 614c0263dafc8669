#!/usr/bin/env bash
# The Debian package on this machine: installs it with apt, runs the installed programs from
# /usr/bin, starts the program under Xvfb as an ordinary user against a throwaway MariaDB
# (loaded from the schemas the package ships) until its main window is up, then removes the
# package and checks that none of its files is left. Run as root.
#   tests/package/package_test.sh [PACKAGE.deb]   (default: the newest dist/shahengtong_*.deb)
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
if [ -n "${1:-}" ]; then
  deb=$(realpath "$1")
else
  # shellcheck disable=SC2012 # the package's own names, no odd characters
  deb=$(ls -t "$repo"/dist/shahengtong_*.deb 2>/dev/null | head -n 1)
fi
if [ -z "$deb" ] || [ ! -f "$deb" ]; then
  echo "package_test.sh: no package (build one with scripts/package.sh)" >&2
  exit 2
fi
[ "$(id -u)" -eq 0 ] || { echo "package_test.sh: run as root (it installs the package)" >&2; exit 2; }

step() { echo "package_test.sh: $*"; }
fail() { echo "package_test.sh: FAIL: $*" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d /tmp/shw-package-test.XXXXXX)
chmod 755 "$work"
xvfb_pid=
program_pid=
cleanup() {
  for pid in $program_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  SHW_DB_DIR=$work/db "$repo/scripts/db-server.sh" stop >/dev/null 2>&1 || true
  # A failed run does not leave the package behind.
  if dpkg-query -W -f='${Status}' shahengtong 2>/dev/null | grep -q installed; then
    apt-get remove --purge -y -qq shahengtong >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! dpkg-query -W -f='${Status}' xdotool 2>/dev/null | grep -q 'install ok installed'; then
  apt-get update -qq
  apt-get install -y -qq xdotool >/dev/null
fi
# An installation from before (an earlier run that was killed) would hide leftovers.
if dpkg-query -W -f='${Status}' shahengtong 2>/dev/null | grep -q installed; then
  apt-get remove --purge -y -qq shahengtong >/dev/null
fi

# What the package holds, and which of its folders this machine already has: those stay.
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep -v '^/*$' >"$work/contents"
: >"$work/folders-before"
while read -r path; do
  if [ -d "$path" ]; then echo "$path" >>"$work/folders-before"; fi
done <"$work/contents"

step "installing $(basename "$deb")"
apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install"; }
dpkg --verify shahengtong || fail "installed files differ from the package"

[ "$(command -v shahengtong)" = /usr/bin/shahengtong ] || fail "shahengtong is not /usr/bin/shahengtong"
version=$(/usr/bin/shahengtong --version) || fail "shahengtong --version"
[[ $version == "纱衡通 LINUX64@"* ]] || fail "shahengtong --version printed: $version"
/usr/bin/shahengtong-tool --help >"$work/tool-help" || fail "shahengtong-tool --help"
grep -q 'scale-monitor' "$work/tool-help" || fail "shahengtong-tool --help lists no scale-monitor"
step "installed: $version"
for f in /usr/share/applications/shahengtong.desktop /usr/share/icons/hicolor/256x256/apps/shahengtong.png \
  /usr/share/shahengtong/db/app_schema.sql /usr/share/doc/shahengtong/docs/operator-guide.md \
  /usr/share/doc/shahengtong/copyright /usr/share/doc/shahengtong/changelog.gz; do
  [ -s "$f" ] || fail "$f is missing"
done
# Every picture the README and the operator guide show is installed beside them.
doc=/usr/share/doc/shahengtong
for page in "$doc/README.md" "$doc/docs/operator-guide.md"; do
  grep -o '](\([^)]*\.png\))' "$page" | sed 's/^](\(.*\))$/\1/' >"$work/pictures"
  while read -r picture; do
    [ -s "$(dirname "$page")/$picture" ] || fail "$page shows $picture, which is not installed"
  done <"$work/pictures"
done
for exe in /usr/bin/shahengtong /usr/bin/shahengtong-tool; do
  ! readelf -S "$exe" | grep -qE '\.(symtab|debug_info)' || fail "$exe carries symbols or debug information"
done

# A throwaway server with the databases the package's schemas describe.
export SHW_DB_DIR=$work/db
"$repo/scripts/db-server.sh" start >/dev/null
# shellcheck disable=SC1091
source "$SHW_DB_DIR/env"
db() { mariadb --no-defaults --protocol=socket --socket="$SHW_TEST_DB_SOCKET" -uroot "$@"; }
db -e "CREATE DATABASE qzp_work CHARACTER SET utf8mb4; CREATE DATABASE newcrm CHARACTER SET utf8mb4;"
db qzp_work </usr/share/shahengtong/db/app_schema.sql
db newcrm </usr/share/shahengtong/db/erp_schema.sql
db </usr/share/shahengtong/db/demo_data.sql

# An operator: not root, a home of its own, the database in global.cfg.
home=$work/home
global=$home/.local/share/朔禾纤材公司/朔禾智慧生产系统
mkdir -p "$global" "$work/runtime"
printf 'APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=%s\r\nAPPDB.NAME=qzp_work\r\nAPPDB.USER=root\r\nAPPDB.PASSWORD=\r\n' \
  "$SHW_TEST_DB_PORT" >"$global/global.cfg"
chown -R nobody:nogroup "$home" "$work/runtime"
chmod 700 "$work/runtime"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log" >&2; fail "Xvfb did not start"; }
display=:$(head -n 1 "$work/display")

# The operator's session: nobody, with only what a desktop session would pass.
as_operator() {
  (cd "$home" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i HOME="$home" PATH=/usr/bin:/bin DISPLAY="$display" XDG_RUNTIME_DIR="$work/runtime" \
    LANG=C.UTF-8 QT_QPA_PLATFORM=xcb "$@")
}
log=$global/纱衡通/shahengtong.log

# A copy started from a folder the operator cannot write to logs in the program folder too;
# it pictures its main window and ends by itself.
mkdir -p "$work/readonly"
cp /usr/bin/shahengtong "$work/readonly/"
step "starting a copy in a read-only folder as nobody on $display"
as_operator env SHW_SCREENSHOT="$home/copy.png" timeout 90 "$work/readonly/shahengtong" \
  >"$work/copy.out" 2>&1 || { cat "$work/copy.out" >&2; fail "the copy in a read-only folder did not run"; }
[ -s "$home/copy.png" ] || fail "the copy in a read-only folder showed no main window"
[ ! -e "$work/readonly/shahengtong.log" ] || fail "the copy wrote its log into a read-only folder"
grep -q '程序启动' "$log" 2>/dev/null || fail "the copy in a read-only folder left no log in $log"
rm -f "$log"

step "starting /usr/bin/shahengtong as nobody on $display"
# Started directly (each step execs), so the pid is the program's: its window is found by it.
(cd "$home" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i HOME="$home" PATH=/usr/bin:/bin DISPLAY="$display" XDG_RUNTIME_DIR="$work/runtime" \
  LANG=C.UTF-8 QT_QPA_PLATFORM=xcb shahengtong) >"$work/program.out" 2>&1 &
program_pid=$!
if ! window=$(DISPLAY=$display timeout 60 xdotool search --sync --onlyvisible --pid "$program_pid" 2>/dev/null | head -n 1) ||
  [ -z "$window" ]; then
  cat "$work/program.out" >&2
  fail "no window of the program appeared within 60 s"
fi
title=$(DISPLAY=$display xdotool getwindowname "$window")
[[ $title == "纱衡通[版本："* ]] || fail "the window is titled: $title"
step "window up: $title"

# The packaged program logs in the operator's program folder, never beside itself.
grep -q '程序启动' "$log" 2>/dev/null || fail "no start line in $log"
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=

# Root may write to /usr/bin, and still gets the log in its own program folder.
root_home=$work/root-home
mkdir -p "$root_home" "$work/root-runtime"
chmod 700 "$work/root-runtime"
step "starting /usr/bin/shahengtong as root on $display"
(cd "$root_home" && env -i HOME="$root_home" PATH=/usr/bin:/bin DISPLAY="$display" \
  XDG_RUNTIME_DIR="$work/root-runtime" LANG=C.UTF-8 QT_QPA_PLATFORM=xcb \
  SHW_SCREENSHOT="$root_home/root.png" timeout 90 shahengtong) >"$work/root.out" 2>&1 ||
  { cat "$work/root.out" >&2; fail "the program did not run for root"; }
[ -s "$root_home/root.png" ] || fail "the program showed root no main window"
[ ! -e /usr/bin/shahengtong.log ] || fail "a log was written into /usr/bin"
grep -q '程序启动' "$root_home/.local/share/朔禾纤材公司/朔禾智慧生产系统/纱衡通/shahengtong.log" 2>/dev/null ||
  fail "root's run left no log in its program folder"

step "removing the package"
apt-get remove --purge -y -qq shahengtong >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get remove"; }
! dpkg-query -W -f='${Status}' shahengtong 2>/dev/null | grep -q installed || fail "still installed"
left=0
while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && grep -qxF "$path" "$work/folders-before"; then continue; fi
    echo "package_test.sh: left behind: $path" >&2
    left=1
  fi
done <"$work/contents"
[ "$left" -eq 0 ] || fail "files of the package remain after its removal"
step "passed"
