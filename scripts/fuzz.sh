#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang (libFuzzer, ASan + UBSan) in their own
# build folder and runs each for SECONDS (default 60) from its kept inputs (only the TARGETs
# named, when any are: scripts/fuzz.sh [SECONDS] [TARGET...]). Prints the
# executions per target; a finding stops that target and is reported with its input, which
# then belongs under tests/fuzz/corpus/<target>/ together with the mend.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
build=${SHW_FUZZ_BUILD_DIR:-$repo/build-fuzz}
jobs=${SHW_JOBS:-2}
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link"
flags+=" -fno-omit-frame-pointer -g"

"$repo/scripts/setup.sh"

cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DSHW_FUZZ=ON -DSHW_BUILD_BENCH=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$repo"/tests/fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" _fuzz.cpp)")
  done
fi
for t in "${targets[@]}"; do
  [ -f "$repo/tests/fuzz/${t}_fuzz.cpp" ] || { echo "no fuzz target $t" >&2; exit 2; }
done
ninja -C "$build" -j"$jobs" "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen

status=0
printf '%-20s %14s %10s  %s\n' target executions exec/s result
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  findings="$build/fuzz-findings/$t"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  result=clean
  extra=()
  case $t in
    # The parser keeps at most a frame and a piece between reads (under 40 bytes), so longer
    # inputs only repeat what shorter ones reach, at a cost that grows with their length.
    scale_frame) extra=(-max_len=512) ;;
  esac
  # New inputs go to the build folder's corpus; the kept ones are read only.
  if ! "$build/tests/fuzz/${t}_fuzz" "$corpus" "$repo/tests/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$findings/" "${extra[@]}" >"$log" 2>&1; then
    result="FINDING: $(ls -t "$findings" | head -1) (log $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-20s %14s %10s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$result"
done
exit $status
