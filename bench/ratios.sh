#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Our time over G4's, as the median over N runs of norv_bench, each run one
# short repetition of our save and load and G4's encode and decode on the
# CCITT set and the 300-dpi text pages, on one core. One norv_bench run moves
# by 5-10 % on a shared machine; the ratio within a run, its two sides timed
# a few seconds apart, moves less, and the median of many steadies it.
#
# With ALTERNATE=R each run is norv_bench --alternate=R instead: R rounds of
# each page's four operations in turn, the fastest of each kept, so that no
# codec is timed on the page it has just decoded hundreds of times over.
#
#   bench/ratios.sh BUILD_DIR [N]     (CORE=n picks the core, default 2;
#                                      ALTERNATE=R: 10 rounds or more)
set -euo pipefail
build=$1 runs=${2:-15} core=${CORE:-2}
. "$(dirname "${BASH_SOURCE[0]}")/measured_pages.sh"

if [ -n "${ALTERNATE:-}" ]; then
  how=(--alternate="$ALTERNATE")
else
  how=(--benchmark_filter='^(norv_save|norv_load|g4_encode|g4_decode)/' --benchmark_repetitions=1
    --benchmark_min_time=0.1)
fi
for ((i = 0; i < runs; i++)); do
  NORV_BENCH_PAGES="$work/pages" taskset -c "$core" "$build/bin/norv_bench" "${how[@]}" 2>/dev/null |
    awk -F'|' '/^### Our time/ {f = 1}
               f && /\*\*CCITT set\*\*/ {c = $3 " " $4}
               f && /\*\*text 300 dpi\*\*/ {print c, $3, $4; exit}' >>"$work/ratios"
done
awk -v n="$runs" '
  { for (k = 1; k <= 4; k++) r[k, NR] = $k }
  END {
    split("CCITT save / G4 encode,CCITT load / G4 decode,text save / G4 encode,text load / G4 decode", name, ",")
    for (k = 1; k <= 4; k++) {
      for (i = 1; i <= n; i++) x[i] = r[k, i]
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
      med = n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
      printf "%-24s median %.2f   range %.2f .. %.2f over %d runs\n", name[k], med, x[1], x[n], n
    }
  }' "$work/ratios"
