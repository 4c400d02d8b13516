#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# A long run of one fuzzer, with a corpus that persists between runs:
#   fuzz/run_long.sh TARGET SECONDS
# TARGET is one of probe load roundtrip pbm png tiff. The corpus grows in
# $NORV_FUZZ_BUILD/long/corpus/TARGET (seeded from fuzz/corpus/TARGET), a
# crashing input lands in $NORV_FUZZ_BUILD/long/artifacts/TARGET/, the log in
# $NORV_FUZZ_BUILD/long/TARGET.log, ending with libFuzzer's final stats. The
# binary runs from a copy, so the tree may be rebuilt meanwhile.
set -u
source "$(dirname "$0")/common.sh"
if [ $# -ne 2 ]; then
  echo "usage: $0 TARGET SECONDS (TARGET: $NORV_FUZZ_TARGETS)" >&2
  exit 2
fi
t=$1
seconds=$2
case " $NORV_FUZZ_TARGETS " in *" $t "*) ;; *) echo "unknown target $t" >&2; exit 2 ;; esac

norv_fuzz_build || exit 1
long="$NORV_FUZZ_BUILD/long"
mkdir -p "$long/bin" "$long/corpus/$t" "$long/artifacts/$t"
cp "$NORV_FUZZ_BUILD/fuzz_$t" "$long/bin/fuzz_$t"
"$long/bin/fuzz_$t" $(norv_fuzz_options "$t") -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$long/artifacts/$t/" "$long/corpus/$t" "$NORV_ROOT/fuzz/corpus/$t" \
  >"$long/$t.log" 2>&1
rc=$?
grep -E '^stat::' "$long/$t.log"
grep -E 'cov: ' "$long/$t.log" | tail -1
[ $rc -eq 0 ] || echo "fuzz_$t: exit $rc, see $long/$t.log and $long/artifacts/$t/" >&2
exit $rc
