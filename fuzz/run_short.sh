#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# The fuzzers' share of the test suite: builds the fuzz tree with clang, replays
# the committed crashers, runs every target for a short time (60 s by default)
# from the committed seeds, then the thread tests (the filter's and libnorv's)
# under ThreadSanitizer.
#   fuzz/run_short.sh [SECONDS]
# Environment: NORV_FUZZ_BUILD (build directory, default build-fuzz),
# NORV_FUZZ_PARALLEL (targets at once, default 3). Exits non-zero on any crash,
# leak, hang or mismatch, and leaves the failing input in
# $NORV_FUZZ_BUILD/short/artifacts/.
set -u
source "$(dirname "$0")/common.sh"
seconds=${1:-60}
parallel=${NORV_FUZZ_PARALLEL:-3}

norv_fuzz_build || exit 1
work="$NORV_FUZZ_BUILD/short"
rm -rf "$work"
mkdir -p "$work/artifacts"
status=0

for t in $NORV_FUZZ_TARGETS; do
  norv_fuzz_replay_crashers "$t" || status=1
done
"$NORV_FUZZ_BUILD/norv_fuzz_replay" "$NORV_ROOT/fuzz/corpus" >/dev/null || {
  echo "fuzz: the replay of the seed corpus failed" >&2
  status=1
}
"$NORV_FUZZ_BUILD/norv_fuzz_replay_libnorv" "$NORV_ROOT/fuzz/corpus/libnorv" >/dev/null || {
  echo "fuzz: the replay of libnorv's seed corpus failed" >&2
  status=1
}

run_one() {
  local t=$1
  mkdir -p "$work/corpus/$t" "$work/artifacts/$t"
  "$NORV_FUZZ_BUILD/fuzz_$t" $(norv_fuzz_options "$t") -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$t/" \
    "$work/corpus/$t" "$NORV_ROOT/fuzz/corpus/$t" >"$work/$t.log" 2>&1
}

pids=()
names=()
for t in $NORV_FUZZ_TARGETS; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do sleep 1; done
done
for i in "${!pids[@]}"; do
  t=${names[$i]}
  if wait "${pids[$i]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$t.log")
    echo "fuzz_$t: ${seconds}s, $execs executions, $rate/s"
  else
    echo "fuzz_$t: FAILED (log $work/$t.log, input in $work/artifacts/$t/)" >&2
    grep -E "ERROR|SUMMARY|check failed|runtime error" "$work/$t.log" | head -5 >&2
    status=1
  fi
done

# The thread tests under ThreadSanitizer: a program, its log, what it shows.
threads() {
  if "$NORV_FUZZ_BUILD/$1" "$NORV_FUZZ_BUILD/testdata" "$NORV_ROOT/tests/data/reference" 4 \
      >"$work/$2" 2>&1; then
    echo "$1: 8 threads, 4 rounds each, $3"
  else
    echo "$1: FAILED (log $work/$2)" >&2
    tail -30 "$work/$2" >&2
    status=1
  fi
}
threads norv_threads threads.log "same bytes and rows as one call at a time"
threads norv_libnorv_threads libnorv-threads.log "libnorv's decoders and encoders apart"
exit $status
