#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The example program on the bundled sample: its PBM is the chart the sample
# was made from (as netpbm's pamfile and pamtopnm see it), and the file it writes
# again is the sample byte for byte.
#   example_case.sh EXAMPLE SAMPLE.qxr CHART.pbm WORKDIR [RUNNER]
# RUNNER (e.g. the Wine wrapper) runs the program when it is not native.
set -euo pipefail
example=$1 sample=$2 chart=$3 work=$4 runner=${5:-}
run() { if [ -n "$runner" ]; then "$runner" "$example" "$@"; else "$example" "$@"; fi; }
rm -rf "$work"
mkdir -p "$work"
run "$sample" "$work/out.pbm" "$work/out.qxr" | tr -d '\r' | tee "$work/log"
grep -q '^libnorv 1\.' "$work/log"
grep -q ': 1728 x 2376 pixels, 300 x 300 dpi, orientation 1$' "$work/log"
pamfile "$work/out.pbm" | grep -q 'PBM raw, 1728 by 2376'
# The chart's header is laid out differently: netpbm's pamtopnm writes both alike.
pamtopnm "$work/out.pbm" >"$work/out.pnm"
pamtopnm "$chart" >"$work/chart.pnm"
cmp "$work/out.pnm" "$work/chart.pnm"
cmp "$work/out.qxr" "$sample"
# Errors: a missing input, and usage.
if run "$work/missing.qxr" "$work/x.pbm" "$work/x.qxr" 2>"$work/err"; then exit 1; fi
grep -q 'cannot open the file' "$work/err"
set +e
run >/dev/null 2>&1
[ $? -eq 2 ] || exit 1
echo "example: ok"
