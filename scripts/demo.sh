#!/usr/bin/env bash
# The demo: builds the program, starts a throwaway MariaDB with the demo factory and a
# simulated scale on a pseudo-terminal, and runs the program pointed at both.
#   scripts/demo.sh                     run the program on this display
#   scripts/demo.sh --screenshot FILE   under Xvfb: save the main window once the navigator
#                                       is up, stop everything, exit 0
#   scripts/demo.sh --screenshots DIR   under Xvfb: save every screen a user meets (navigator,
#                                       dialogs, each function with demo data) as DIR/*.png
# State (database, configuration, scale link) lives in $SHW_DEMO_DIR (default <repo>/.demo);
# the demo data and the program's settings are kept between runs. Exports go to the user's
# documents folder.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
state=${SHW_DEMO_DIR:-$repo/.demo}
build=${SHW_DEMO_BUILD_DIR:-$repo/build-demo}
screenshot=
screenshots=
usage() { echo "usage: $0 [--screenshot FILE | --screenshots DIR]" >&2; exit 2; }
case "${1:-}" in
  --screenshot)
    [ -n "${2:-}" ] || usage
    screenshot=$(realpath -m "$2") ;;
  --screenshots)
    [ -n "${2:-}" ] || usage
    screenshots=$(realpath -m "$2") ;;
  -h | --help)
    sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'
    exit 0 ;;
  "") ;;
  *) usage ;;
esac
if [ -z "$screenshot$screenshots" ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "demo.sh: no display to show the program on (DISPLAY is not set)." >&2
  echo "  Run it on a desktop, or take pictures instead: $0 --screenshot FILE or --screenshots DIR" >&2
  exit 2
fi

"$repo/scripts/setup.sh"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSHW_BUILD_TESTS=OFF -DSHW_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j"$(nproc)" shahengtong shahengtong-tool
program=$build/src/shell/shahengtong
tool=$build/tools/shahengtong-tool

mkdir -p "$state"
export SHW_DB_DIR=$state/db
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  "$repo/scripts/db-server.sh" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$repo/scripts/db-server.sh" start >/dev/null
# shellcheck disable=SC1091
source "$SHW_DB_DIR/env"
if [ ! -f "$state/demo-loaded" ]; then
  "$repo/scripts/db-server.sh" load-schemas --demo
  touch "$state/demo-loaded"
else
  # Should the server have had to take another port, the production database moves with it.
  mariadb --no-defaults --protocol=socket --socket="$SHW_TEST_DB_SOCKET" -uroot qzp_work \
    -e "UPDATE global_cfg SET sVal='$SHW_TEST_DB_PORT' WHERE sKey='ERPDB.PORT'"
fi

# Exports go where the operator keeps documents (the desktop's documents folder, else
# ~/Documents), not into the demo's home inside the checkout, where the export dialog would
# otherwise fall back to the working folder.
documents=
if [ -n "${HOME:-}" ]; then
  documents=$(
    dirs=${XDG_CONFIG_HOME:-$HOME/.config}/user-dirs.dirs
    # shellcheck disable=SC1090
    [ -f "$dirs" ] && . "$dirs"
    echo "${XDG_DOCUMENTS_DIR:-$HOME/Documents}"
  )
  mkdir -p "$documents"
fi

# The program's folders in a home of the demo's own.
export HOME=$state/home
export XDG_DATA_HOME=$HOME/.local/share
export XDG_CONFIG_HOME=$HOME/.config
export XDG_RUNTIME_DIR=$state/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
global=$XDG_DATA_HOME/朔禾纤材公司/朔禾智慧生产系统
mkdir -p "$global/纱衡通"
# Written once: later starts keep what the program stored there (the last login name) and
# only follow the server should it have had to take another port.
if [ -f "$global/global.cfg" ]; then
  sed -i "s/^APPDB\.PORT=[0-9]*/APPDB.PORT=$SHW_TEST_DB_PORT/" "$global/global.cfg"
else
  printf 'APPDB.SERVER=127.0.0.1\r\nAPPDB.PORT=%s\r\nAPPDB.NAME=qzp_work\r\nAPPDB.USER=root\r\nAPPDB.PASSWORD=\r\n' \
    "$SHW_TEST_DB_PORT" >"$global/global.cfg"
fi
if [ -n "$documents" ]; then
  mkdir -p "$XDG_CONFIG_HOME"
  printf 'XDG_DOCUMENTS_DIR="%s"\n' "$documents" >"$XDG_CONFIG_HOME/user-dirs.dirs"
fi
# The demo owns only the port, its simulator's link; the line settings, the protocol and the
# CSV code page stay as the operator set them, and a missing line setting gets its default.
link=$state/ttyScale
cfg=$global/纱衡通/纱衡通.cfg
touch "$cfg"
awk -v link="$link" 'BEGIN { RS = "\r?\n"; ORS = "\r\n" }
  { key = $0; sub(/=.*/, "", key) }
  key == "comm.port" { next }
  { seen[key] = 1; print }
  END {
    print "comm.port=" link
    n = split("comm.bps=9600 comm.start=1 comm.data=8 comm.parity=0 comm.stop=1", d, " ")
    for (i = 1; i <= n; i++) { key = d[i]; sub(/=.*/, "", key); if (!(key in seen)) print d[i] }
  }' "$cfg" >"$cfg.new"
mv "$cfg.new" "$cfg"

# The demo's weight group: yesterday's warp-yarn bobbins of lot CY2406E from BF202, a few
# hundred net weights around 1.775 kg on tubes of 85.6 g (put in place once).
weights=$global/纱衡通/称重记录
if [ ! -f "$weights/group_list.txt" ]; then
  mkdir -p "$weights"
  day=$(date -d yesterday +%Y-%m-%d)
  name="W$(date -d yesterday +%Y%m%d)T075000_CY2406E_S捻"
  awk -v day="$day" -v name="$name" 'BEGIN {
    srand(2406);
    print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    print "<LCY_WEIGHT_GROUP DESC=\"【朔禾纤材公司】经纱称重记录\">";
    printf "    <GROUP GROUP_NAME=\"%s\" CREATE_TIME=\"%s 07:50:00\"/>\n", name, day;
    print "    <PRODUCT CY_NO=\"CY2406E\" CY_DIR=\"S\" NET_WEIGHT_LOW_LIMIT=\"1700.0\" FILTER_MIN_WEIGHT=\"0.0\" FILTER_MAX_WEIGHT=\"0.0\" NB_OF_FILTERED=\"0\"/>";
    print "    <WEIGHTS>";
    for (i = 0; i < 320; i++) {
      # Box-Muller: normal nets, mean 1775 g, standard deviation 9 g, to 0.1 g.
      net = 1775 + 9 * sqrt(-2 * log(1 - rand())) * cos(6.283185307 * rand());
      s = 8 * 3600 + i * 85;
      printf "        <ITEM REC_TIME=\"%s %02d:%02d:%02d\" MACHINE_NUM=\"BF202\" PRODUCT_DATE=\"%s\" GROSS_WEIGHT=\"%.1f\" TUBE_WEIGHT=\"85.6\" WEIGHTER=\"%s\"/>\n", day, s / 3600, s % 3600 / 60, s % 60, day, net + 85.6, (i < 160 ? "张伟" : "李娜");
    }
    print "    </WEIGHTS>";
    print "</LCY_WEIGHT_GROUP>";
  }' >"$weights/$name.xml"
  printf '%s=%s.xml\r\n' "$name" "$name" >"$weights/group_list.txt"
fi

# A scale with bobbins of about 1.85 kg put on and taken off, over and over; one settles
# again a little heavier, and one is too light for the demo group's 1.7 kg minimum.
# A link left by a simulator that died is replaced by the simulator itself; one that a
# running simulator holds is refused (an earlier demo still running).
"$tool" scale-sim --link "$link" --loop \
  --script 0:3,1856.3:4,0:2,1872.9:4,0:2,1843.6:2,1845.1:2,0:2,1861.2:4,0:2,1768.4:3,0:2 >"$state/scale-sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 50); do [ -e "$link" ] && break; sleep 0.1; done
if ! kill -0 "$sim_pid" 2>/dev/null || [ ! -e "$link" ]; then
  echo "demo.sh: the scale simulator did not start:" >&2
  cat "$state/scale-sim.log" >&2
  exit 1
fi

echo "demo.sh: database on 127.0.0.1:$SHW_TEST_DB_PORT, scale on $link"
echo "demo.sh: logs in $program.log and $state/scale-sim.log"
if [ -z "$screenshot$screenshots" ]; then
  echo "demo.sh: close the program's window (or press Ctrl+C here) to end the demo"
  "$program"
  exit 0
fi

if [ -n "$screenshots" ]; then
  mkdir -p "$screenshots"
  rm -f "$screenshots"/*.png
  # The functions that need a login take the demo administrator from the command line.
  SHW_SCREENSHOTS=$screenshots timeout 300 xvfb-run -a -s "-screen 0 1280x800x24" \
    env QT_QPA_PLATFORM=xcb "$program" --user=admin --password=admin888
  [ -s "$screenshots/navigator.png" ] || { echo "demo.sh: no screenshots were saved" >&2; exit 1; }
  echo "demo.sh: screenshots saved to $screenshots:"
  (cd "$screenshots" && ls -1 ./*.png | sed 's|^\./|  |')
  # Every text on every screen must be readable: contrast ratio 4.5 or more (WCAG).
  if grep -q '^FAIL' "$screenshots/contrast.txt"; then
    echo "demo.sh: texts too faint on their background (contrast below 4.5):" >&2
    grep '^FAIL' "$screenshots/contrast.txt" >&2
    exit 1
  fi
  echo "demo.sh: every text has a contrast ratio of 4.5 or more (lowest $(sort -t$'\t' -k4,4n "$screenshots/contrast.txt" | head -1 | cut -f2-4))"
  exit 0
fi

rm -f "$screenshot"
mkdir -p "$(dirname "$screenshot")"
SHW_SCREENSHOT=$screenshot timeout 120 xvfb-run -a -s "-screen 0 1280x800x24" \
  env QT_QPA_PLATFORM=xcb "$program"
[ -s "$screenshot" ] || { echo "demo.sh: no screenshot was saved" >&2; exit 1; }
echo "demo.sh: screenshot saved to $screenshot"
