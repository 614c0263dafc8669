#!/usr/bin/env bash
# The crash tests again and again: a process appending records to a weight group, and one
# queueing statements through the background writer, are killed at random moments while
# their own MariaDB goes away and comes back. Each run has its own seed. Prints every run
# and the totals: records kept, lost and sent twice.
#   scripts/kill-cycles.sh [RUNS]   (default 20 runs of each)
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20}
build=${SHW_BUILD_DIR:-$repo/build}
export SHW_DB_DIR=${SHW_DB_DIR:-$repo/.dbserver}

"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" group_crash_tests queue_crash_test

cleanup() { "$repo/scripts/db-server.sh" stop || true; }
trap cleanup EXIT INT TERM
"$repo/scripts/db-server.sh" start >/dev/null
# shellcheck disable=SC1091
source "$SHW_DB_DIR/env"
export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/shw-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"

out=$(mktemp)
failed=0
group_line() { grep -E '^[0-9]+ kills, ' "$out" | tail -1; }
queue_line() { grep -E '^[0-9]+ kills \(' "$out" | tail -1; }
kills=0 records=0 twice=0
for i in $(seq 1 "$runs"); do
  seed=$((RANDOM))
  if SHW_CRASH_SEED=$seed "$build/tests/weighing/group_crash_tests" >"$out" 2>&1; then
    verdict=ok
  else
    verdict=FAILED
    failed=$((failed + 1))
    cp "$out" "$build/kill-cycles-group-$seed.txt"
  fi
  line=$(group_line)
  echo "group run $i (seed $seed): $verdict: $line"
  read -r k _ r _ <<<"$line"
  d=$(sed -n 's/.*, \([0-9]*\) rows sent twice/\1/p' <<<"$line")
  kills=$((kills + ${k:-0})) records=$((records + ${r:-0})) twice=$((twice + ${d:-0}))
done
echo "group files: $runs runs, $kills kills, $records records, $twice rows sent twice," \
  "$failed runs failed (a record lost or doubled, or more rows sent twice than kills)"

qfailed=0
for i in $(seq 1 "$runs"); do
  if "$build/tests/data/queue_crash_test" >"$out" 2>&1; then
    verdict=ok
  else
    verdict=FAILED
    qfailed=$((qfailed + 1))
    cp "$out" "$build/kill-cycles-queue-$i.txt"
  fi
  echo "queue run $i: $verdict: $(queue_line)"
done
echo "queue: $runs runs, $qfailed failed"
rm -f "$out"
[ $((failed + qfailed)) -eq 0 ]
