#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Peak memory (maximum resident set) of norv converting one page and a very
# tall image, in each direction and through each format. Rows are streamed, so
# the tall image should cost about what a page costs.
#   bash tools/norv/bench/peak_memory.sh [BUILD_DIR] [WIDTH] [TALL_HEIGHT]
set -euo pipefail
build=${1:-build}
width=${2:-2480}
tall=${3:-200000}
page=3508  # an A4 page at 300 dpi
norv=$build/bin/norv
make_page=$build/bin/norv_make_page
for tool in "$norv" "$make_page" /usr/bin/time; do
  [ -x "$tool" ] || { echo "peak_memory: $tool missing (build the norv targets; package 'time')" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

peak() {  # peak KiB of a command
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  cat "$work/rss"
}

"$make_page" "$width" "$page" > "$work/page.pbm"
"$make_page" "$width" "$tall" > "$work/tall.pbm"
printf '%-34s %12s %12s\n' "conversion" "${width}x$page" "${width}x$tall"
row() {  # label, then a command with IMG standing for page or tall
  local label=$1; shift
  local a b
  a=$(peak "${@//IMG/$work/page}")
  b=$(peak "${@//IMG/$work/tall}")
  printf '%-34s %9s KiB %9s KiB\n' "$label" "$a" "$b"
}
row "encode PBM -> qxr" "$norv" encode IMG.pbm IMG.qxr
row "decode qxr -> PBM" "$norv" decode IMG.qxr IMG.out.pbm
row "decode qxr -> PNG" "$norv" decode IMG.qxr IMG.png
row "decode qxr -> TIFF G4" "$norv" decode IMG.qxr IMG.tif
row "encode PNG -> qxr" "$norv" encode IMG.png IMG.2.qxr
row "encode TIFF G4 -> qxr" "$norv" encode IMG.tif IMG.3.qxr
for f in page tall; do
  cmp -s "$work/$f.qxr" "$work/$f.2.qxr" && cmp -s "$work/$f.qxr" "$work/$f.3.qxr" &&
    cmp -s <(tail -c +16 "$work/$f.pbm") <(tail -c +16 "$work/$f.out.pbm") ||
    { echo "peak_memory: the $f round trips differ" >&2; exit 1; }
done
printf '%-34s %12s %12s\n' "file sizes (bytes): PBM" "$(stat -c %s "$work/page.pbm")" "$(stat -c %s "$work/tall.pbm")"
for ext in qxr png tif; do
  printf '%-34s %12s %12s\n' "  $ext" "$(stat -c %s "$work/page.$ext")" "$(stat -c %s "$work/tall.$ext")"
done
