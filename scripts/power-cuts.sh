#!/usr/bin/env bash
# The power-cut runs at length: each recording path (a warp-yarn group with its queue, the
# queue draining a backlog, the partition journal with its counters, the configuration files
# and the group index) runs RUNS cuts on the power-cut file system, against MariaDB servers
# the test starts for itself on the normal disk. Prints every cut of every path, then a table:
# path, cuts, acknowledged, lost, sent twice, unreadable, and what else the checks counted.
#   scripts/power-cuts.sh [RUNS]   (default: $SHW_POWER_CUTS, else 20 cuts per path)
#   SHW_POWER_CUT_SEED=S           the seed of every path (each path's seed is printed; with
#                                  it and the same RUNS a run takes the same random choices)
# Needs root and /dev/fuse.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-${SHW_POWER_CUTS:-20}}
build=${SHW_BUILD_DIR:-$repo/build}

"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" power_cut_tests

export QT_QPA_PLATFORM=offscreen
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d /tmp/shw-runtime.XXXXXX)}
chmod 700 "$XDG_RUNTIME_DIR"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
rows=()
for test in WarpYarnGroupWithItsQueue QueueDrainingABacklog PartitionJournalWithItsCounters \
  ConfigurationAndGroupIndex; do
  seed=${SHW_POWER_CUT_SEED:-$(((RANDOM << 15) | RANDOM))}
  echo "== $test (seed $seed, $runs cuts)"
  if SHW_POWER_CUTS=$runs SHW_POWER_CUT_SEED=$seed \
    "$build/tests/power_cuts/power_cut_tests" --gtest_filter="PowerCut.$test" >"$out" 2>&1; then
    verdict=ok
  else
    verdict=FAILED
    failed=$((failed + 1))
    cp "$out" "$build/power-cuts-$test-$seed.txt"
  fi
  # The run's own lines (indented), without the failure texts of the test framework.
  awk '/: Failure$/ {skip = 1} skip {if ($0 == "") skip = 0; next} /^  /' "$out"
  summary=$(grep -E '^power cuts ' "$out" | tail -1 || true)
  if [ -z "$summary" ]; then
    echo "$test: $verdict, ended before its summary (output in $build/power-cuts-$test-$seed.txt)"
    grep -E 'Failure|error|Error' -A3 "$out" | head -20 || true
    continue
  fi
  echo "$summary ($verdict)"
  # "power cuts PATH: N cuts, N acknowledged, N lost, ..." -> one table row
  rows+=("$(sed -E 's/^power cuts ([^:]+): /\1, /; s/ (cuts|acknowledged|lost|sent twice|unreadable|misplaced|miscounted|left over|set aside|unnamed)(,|$)/\2/g; s/, / | /g' <<<"$summary")")
done

echo
echo "| path | cuts | acknowledged | lost | sent twice | unreadable | misplaced | miscounted | left over | set aside | unnamed |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for r in "${rows[@]}"; do
  echo "| $r |"
done
echo "$failed of 4 paths failed (something lost, sent twice, unreadable, misplaced, miscounted, left over or set aside)"
[ "$failed" -eq 0 ]
