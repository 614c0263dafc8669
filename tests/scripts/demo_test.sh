#!/usr/bin/env bash
# scripts/demo.sh run twice with a real database server and the real scale simulator, the
# build replaced by stand-ins for cmake and ninja and the program by a stand-in that records
# what it found and changes the serial settings as 串口设置 does.
#   demo_test.sh REPO TOOL      (TOOL: the built shahengtong-tool)
set -euo pipefail
repo=$1
tool=$2
tmp=$(mktemp -d)
export SHW_DEMO_DIR=$tmp/state SHW_DEMO_BUILD_DIR=$tmp/build
cleanup() { SHW_DB_DIR=$SHW_DEMO_DIR/db "$repo/scripts/db-server.sh" stop >/dev/null 2>&1 || true; rm -rf "$tmp"; }
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$tmp/bin" "$tmp/build/src/shell" "$tmp/build/tools" "$tmp/home"
for t in cmake ninja; do printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/$t"; done
printf '#!/bin/sh\nfor p; do case $p in -*) ;; *) echo "$p install ok installed" ;; esac; done\n' >"$tmp/bin/dpkg-query"
ln -s "$(realpath "$tool")" "$tmp/build/tools/shahengtong-tool"
# The program: notes its serial settings and where its export dialog opens (the documents
# folder as the XDG user-dirs file names it, which Qt and xdg-user-dir read), then does what
# RUN_EDIT says to its settings file.
cat >"$tmp/build/src/shell/shahengtong" <<'PROG'
#!/usr/bin/env bash
set -eu
cfg=$XDG_DATA_HOME/朔禾纤材公司/朔禾智慧生产系统/纱衡通/纱衡通.cfg
tr -d '\r' <"$cfg" >"$RUN_OUT.cfg"
docs=
if [ -f "$XDG_CONFIG_HOME/user-dirs.dirs" ]; then
  docs=$(. "$XDG_CONFIG_HOME/user-dirs.dirs"; echo "${XDG_DOCUMENTS_DIR:-}")
fi
echo "$docs" >"$RUN_OUT.docs"
[ -z "${RUN_EDIT:-}" ] || eval "$RUN_EDIT"
PROG
chmod +x "$tmp/bin"/* "$tmp/build/src/shell/shahengtong"

demo() { # OUT [EDIT]: one run of the demo on a (pretended) desktop
    RUN_OUT=$tmp/$1 RUN_EDIT=${2:-} HOME=$tmp/home DISPLAY=:97 PATH="$tmp/bin:$PATH" \
        bash "$repo/scripts/demo.sh" >"$tmp/$1.out" 2>&1 || fail "demo.sh exit $?: $(cat "$tmp/$1.out")"
}
key() { sed -n "s/^$2=//p" "$tmp/$1.cfg"; }
link=$SHW_DEMO_DIR/ttyScale

# First run: the settings the demo needs, on the simulator's link.
demo run1 'printf "comm.port=/dev/ttyUSB7\r\ncomm.bps=4800\r\ncomm.start=1\r\ncomm.data=7\r\ncomm.parity=2\r\ncomm.stop=2\r\ncomm.protocol=ascii\r\ncsv.encoding=UTF-8\r\n" >"$cfg"'
for kv in "comm.port=$link" comm.bps=9600 comm.start=1 comm.data=8 comm.parity=0 comm.stop=1; do
    grep -qxF "$kv" "$tmp/run1.cfg" || fail "first run: no '$kv' in: $(cat "$tmp/run1.cfg")"
done

# Second run: what the operator set in 串口设置 stays; only the port is the demo's.
demo run2 'sed -i "/^comm\.bps=/d" "$cfg"'
for kv in "comm.port=$link" comm.bps=4800 comm.data=7 comm.parity=2 comm.stop=2 comm.protocol=ascii csv.encoding=UTF-8; do
    grep -qxF "$kv" "$tmp/run2.cfg" || fail "second run: no '$kv' in: $(cat "$tmp/run2.cfg")"
done
[ "$(grep -c '^comm\.port=' "$tmp/run2.cfg")" -eq 1 ] || fail "comm.port twice: $(cat "$tmp/run2.cfg")"
grep -q $'\r$' "$SHW_DEMO_DIR/home/.local/share/朔禾纤材公司/朔禾智慧生产系统/纱衡通/纱衡通.cfg" ||
    fail "the settings file lost its CR LF line ends"

# Third run: a key the program lost (here comm.bps) comes back as its default, the rest stays.
demo run3
for kv in comm.bps=9600 comm.data=7 comm.protocol=ascii; do
    grep -qxF "$kv" "$tmp/run3.cfg" || fail "third run: no '$kv' in: $(cat "$tmp/run3.cfg")"
done

# Exports: the operator's own documents folder, which exists, outside the checkout and the
# demo's state.
docs=$(cat "$tmp/run1.docs")
[ "$docs" = "$tmp/home/Documents" ] || fail "the export dialog opens in '$docs', not the user's documents folder"
[ -d "$docs" ] || fail "the documents folder $docs does not exist"

# A user whose desktop names another documents folder gets that one.
mkdir -p "$tmp/home/.config" "$tmp/home/文档"
printf 'XDG_DOCUMENTS_DIR="$HOME/文档"\n' >"$tmp/home/.config/user-dirs.dirs"
demo run4
[ "$(cat "$tmp/run4.docs")" = "$tmp/home/文档" ] || fail "exports go to '$(cat "$tmp/run4.docs")', not the desktop's 文档"
echo "demo.sh: keeps the operator's serial settings and exports into the user's documents folder"
