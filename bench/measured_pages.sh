# SPDX-License-Identifier: Apache-2.0
# Sourced by bench/paired.sh and bench/ratios.sh: a temporary directory
# $work whose pages/ links the pages that the targets are measured on (the
# CCITT set and the 300-dpi text pages), removed when the script exits.
pages="${NORV_BENCH_PAGES:-${XDG_CACHE_HOME:-$HOME/.cache}/norv-bench/pages}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pages"
for p in ccitt1 ccitt2 ccitt3 ccitt4 ccitt5 ccitt6 ccitt7 ccitt8 text-300-dot text-300-tasn1; do
  ln -s "$pages/$p.pbm" "$work/pages/"
done
