#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Counts instructions with callgrind for one save and one load of one page
# (and, for scale, G4's and JBIG1's encode and decode of the same page), then
# shows where our time goes. Instruction counts are stable on a busy machine,
# unlike times.
#
#   bench/profile.sh [PAGE] [OPS...]
#
# PAGE defaults to text-300-dot; OPS default to all six (save load g4-encode
# g4-decode jbig-encode jbig-decode). Builds an -O2 -g tree in build-profile
# (BUILD= to choose another) and leaves callgrind.OP files in BUILD/profile/;
# `callgrind_annotate --auto=yes BUILD/profile/callgrind.save` shows the lines.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build-profile}"
page="${1:-text-300-dot}"
shift || true
ops=("$@")
((${#ops[@]})) || ops=(save load g4-encode g4-decode jbig-encode jbig-decode)

command -v valgrind >/dev/null || { echo "valgrind missing: run bench/setup.sh" >&2; exit 2; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -g -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -g -DNDEBUG" >/dev/null
cmake --build "$build" --target norv_bench -j 6 >/dev/null
bench="$build/bin/norv_bench"
[[ -x "$bench" ]] || bench="$build/bench/norv_bench"
out="$build/profile"
mkdir -p "$out"

declare -A total
for op in "${ops[@]}"; do
  valgrind --tool=callgrind --toggle-collect='*profiledOp*' \
    --callgrind-out-file="$out/callgrind.$op" "$bench" --once="$op" --page="$page" \
    >/dev/null 2>"$out/valgrind.$op.log"
  total[$op]=$(callgrind_annotate "$out/callgrind.$op" | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a && b) printf "%.2f", a / b; else printf "-" }'; }
echo "Instructions for one operation on $page:"
for op in "${ops[@]}"; do printf '  %-12s %14s\n' "$op" "${total[$op]}"; done
if [[ -n "${total[save]:-}" && -n "${total[g4-encode]:-}" ]]; then
  echo "  save / g4-encode: $(ratio "${total[save]}" "${total[g4-encode]}")"
fi
if [[ -n "${total[load]:-}" && -n "${total[g4-decode]:-}" ]]; then
  echo "  load / g4-decode: $(ratio "${total[load]}" "${total[g4-decode]}")"
fi

for op in save load; do
  [[ -f "$out/callgrind.$op" && " ${ops[*]} " == *" $op "* ]] || continue
  echo
  echo "== $op: functions by their own instructions (callgrind.$op)"
  callgrind_annotate --inclusive=no --auto=no "$out/callgrind.$op" 2>/dev/null \
    | awk '/^Ir +file:function/ { on = 1; getline; next } on && NF == 0 { exit } on' | head -20 \
    | sed -e 's| \[[^]]*\]$||' -e "s|$root/||g"
done
