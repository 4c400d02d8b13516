#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Documents: pages per second of 300-dpi text pages into one PDF and back,
# against tiff2pdf (libtiff-tools) on the same pages as one G4 TIFF, and the
# peak memory (maximum resident set) of the document commands for a few and
# for many pages. One run each; the pages are A4 at 300 dpi from
# norv_make_page, PAGES of them different (default 100), repeated for the
# large document (default 500 pages).
#   bash tools/norv/bench/documents.sh [BUILD_DIR] [PAGES] [SMALL] [LARGE]
set -euo pipefail
build=${1:-build-all/x86_64}
pages=${2:-100}
small=${3:-10}
large=${4:-500}
norv=$build/bin/norv
make_page=$build/bin/norv_make_page
for tool in "$norv" "$make_page" /usr/bin/time tiff2pdf; do
  command -v "$tool" >/dev/null || { echo "documents: $tool missing (package 'time' for /usr/bin/time)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export SOURCE_DATE_EPOCH=0

# The pages, as .qxr and as one G4 TIFF of them all.
list=()
for i in $(seq -w 1 "$pages"); do
  "$make_page" 2480 3508 "$i" >"$work/p.pbm"
  "$norv" encode -q --xres 300 --yres 300 "$work/p.pbm" "$work/p$i.qxr"
  list+=("$work/p$i.qxr")
done
"$norv" decode "${list[@]}" -o "$work/all.tif"

seconds() {  # wall seconds of a command, to the millisecond
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
rate() { awk -v n="$1" -v t="$2" 'BEGIN { printf "%.1f", n / t }'; }

t_pdf=$(seconds "$norv" decode "${list[@]}" -o "$work/all.pdf")
mkdir "$work/back"
t_back=$(seconds "$norv" encode -q --out-dir "$work/back" "$work/all.pdf")
t_tiff2pdf=$(seconds tiff2pdf -o "$work/t2p.pdf" "$work/all.tif")
t_tif=$(seconds "$norv" decode "${list[@]}" -o "$work/again.tif")
for i in $(seq -w 1 "$pages"); do
  cmp -s "$work/p$i.qxr" "$work/back/all-$(printf %03d $((10#$i))).qxr" ||
    { echo "documents: page $i did not come back the same" >&2; exit 1; }
done
printf '%-44s %8s %10s\n' "$pages pages of 2480 x 3508 at 300 dpi" seconds "pages/s"
printf '%-44s %8.2f %10s\n' "norv decode -o DOC.pdf" "$t_pdf" "$(rate "$pages" "$t_pdf")"
printf '%-44s %8.2f %10s\n' "norv encode DOC.pdf --out-dir DIR" "$t_back" "$(rate "$pages" "$t_back")"
printf '%-44s %8.2f %10s\n' "norv decode -o DOC.tif (the same decoding)" "$t_tif" "$(rate "$pages" "$t_tif")"
printf '%-44s %8.3f %10s\n' "tiff2pdf of the same pages as one G4 TIFF" "$t_tiff2pdf" "$(rate "$pages" "$t_tiff2pdf")"
printf '%-44s %8s %10s\n' "times as fast, tiff2pdf than decode -o .pdf" "" "$(rate "$t_pdf" "$t_tiff2pdf")"
printf '%-44s %8s %10s\n' "sizes: norv PDF, tiff2pdf PDF (bytes)" "" ""
printf '  %s %s\n' "$(stat -c %s "$work/all.pdf")" "$(stat -c %s "$work/t2p.pdf")"

peak() {  # peak KiB of a command
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
  cat "$work/rss"
}
doc() {  # the first N pages, repeating the PAGES files
  local n=$1 i out=()
  for ((i = 0; i < n; ++i)); do out+=("${list[i % pages]}"); done
  printf '%s\n' "${out[@]}"
}
printf '\n%-44s %12s %12s\n' "peak memory" "$small pages" "$large pages"
declare -A pdf tif enc inf
for n in "$small" "$large"; do
  mapfile -t these < <(doc "$n")
  mkdir -p "$work/out$n"
  pdf[$n]=$(peak "$norv" decode "${these[@]}" -o "$work/d$n.pdf")
  tif[$n]=$(peak "$norv" decode "${these[@]}" -o "$work/d$n.tif")
  enc[$n]=$(peak "$norv" encode -q --out-dir "$work/out$n" "$work/d$n.pdf")
  inf[$n]=$(peak "$norv" info "$work/d$n.pdf")
done
printf '%-44s %9s KiB %9s KiB\n' "norv decode PAGE.qxr... -o DOC.pdf" "${pdf[$small]}" "${pdf[$large]}"
printf '%-44s %9s KiB %9s KiB\n' "norv decode PAGE.qxr... -o DOC.tif" "${tif[$small]}" "${tif[$large]}"
printf '%-44s %9s KiB %9s KiB\n' "norv encode DOC.pdf --out-dir DIR" "${enc[$small]}" "${enc[$large]}"
printf '%-44s %9s KiB %9s KiB\n' "norv info DOC.pdf" "${inf[$small]}" "${inf[$large]}"
