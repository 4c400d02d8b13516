#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times our save and load in two builds, in turns, on one core: the CCITT set
# and the 300-dpi text pages, N rounds of BASE then NEW. Two x86_64 build
# directories are timed with bin/norv_bench, one repetition per round; others
# (the i686 build) with bin/norv_time, 10 runs per round.
# Prints, per quantity, the median over the rounds of NEW's time over BASE's
# and the ratio of the fastest of each: below 1, NEW is faster.
#
#   bench/paired.sh BASE_BUILD NEW_BUILD [N]     (CORE=n picks the core, default 2)
#
# TOOL=norv_time times x86_64 builds with norv_time too, RUNS=n runs a round
# (default 10): many short rounds pair more tightly than one norv_bench run.
set -euo pipefail
base=$1 new=$2 rounds=${3:-8} core=${CORE:-2}
. "$(dirname "${BASH_SOURCE[0]}")/measured_pages.sh"

# norv_bench when both builds have a 64-bit one; otherwise norv_time (an i686
# build has norv_bench too once the i386 libraries are installed, but is still
# timed with norv_time, so that a build without it pairs with one that has it).
elf64() { [[ -x $1/bin/norv_bench && $(od -An -tx1 -j4 -N1 "$1/bin/norv_bench") == " 02" ]]; }
tool=${TOOL:-}
if [[ -z $tool ]]; then
  tool=norv_time
  if elf64 "$base" && elf64 "$new"; then tool=norv_bench; fi
fi

# One round of one build: CCITT save, CCITT load, text save, text load, in ms.
round() {
  if [[ $tool == norv_bench ]]; then
    NORV_BENCH_PAGES="$work/pages" taskset -c "$core" "$1/bin/norv_bench" --benchmark_filter='norv_' \
      --benchmark_repetitions=1 2>/dev/null |
      awk '/Megapixels per second/ {f = 1}
           f && /\*\*CCITT set\*\*/ {c = 32.846592 / $5 * 1000 " " 32.846592 / $7 * 1000}
           f && /\*\*text 300 dpi\*\*/ {print c, 16.83 / $6 * 1000, 16.83 / $8 * 1000; exit}'
  else
    taskset -c "$core" "$1/bin/norv_time" "$work/pages" 1 "${RUNS:-10}" |
      awk -F'|' '/CCITT set/ {c = $3 " " $4} /text 300 dpi/ {print c, $3, $4}'
  fi
}

for ((i = 0; i < rounds; i++)); do
  round "$base" >>"$work/base"
  round "$new" >>"$work/new"
done
paste "$work/base" "$work/new" | awk -v n="$rounds" '
  { for (k = 1; k <= 4; k++) { b[k, NR] = $k; v[k, NR] = $(k + 4); r[k, NR] = $(k + 4) / $k } }
  END {
    split("CCITT save,CCITT load,text save,text load", name, ",")
    for (k = 1; k <= 4; k++) {
      mb = b[k, 1]; mv = v[k, 1]
      for (i = 1; i <= n; i++) { x[i] = r[k, i]; if (b[k, i] < mb) mb = b[k, i]; if (v[k, i] < mv) mv = v[k, i] }
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (x[j] < x[i]) { t = x[i]; x[i] = x[j]; x[j] = t }
      med = n % 2 ? x[(n + 1) / 2] : (x[n / 2] + x[n / 2 + 1]) / 2
      printf "%-11s median of NEW/BASE %.3f   fastest %.3f ms / %.3f ms = %.3f\n", name[k], med, mv, mb, mv / mb
    }
  }'
