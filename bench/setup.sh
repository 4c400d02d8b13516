#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what the benchmark needs and makes its pages, once, in a cache
# directory outside the tree (default ~/.cache/norv-bench/pages; set
# NORV_BENCH_PAGES to put them elsewhere). Pages already made are kept.
#
# The pages, all 1 bit per pixel PBM (P4), 1 = black:
#   ccitt1..ccitt8   the eight CCITT test charts (1728 x 2376, 200 dpi)
#   text-300-dot     a page of prose from the graphviz dot guide, 300 dpi
#   text-300-tasn1   a page of the libtasn1 manual (prose and code), 300 dpi
#   text-600-dot     the dot guide page again at 600 dpi
#   drawing-300      a full-page graph drawing from the dot guide, 300 dpi
#   photo-300        a camera photograph, Floyd-Steinberg dithered, 300 dpi
set -euo pipefail

pages="${NORV_BENCH_PAGES:-${XDG_CACHE_HOME:-$HOME/.cache}/norv-bench/pages}"

packages=(
  libbenchmark-dev libtiff-dev libjbig-dev   # the program and its peers
  jbigkit-testdata jbigkit-bin               # the CCITT charts and jbgtopbm
  poppler-utils netpbm                       # pdftoppm; jpegtopnm, pamditherbw
  graphviz-doc libtasn1-doc mate-backgrounds # the PDFs and the photograph
  valgrind                                   # profile.sh
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

mkdir -p "$pages"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# make NAME COMMAND...: runs COMMAND with its output into NAME.pbm unless that exists.
make_page() {
  local name="$1"; shift
  [[ -s "$pages/$name.pbm" ]] && return 0
  "$@" > "$work/$name.pbm"
  mv "$work/$name.pbm" "$pages/$name.pbm"
  echo "made $pages/$name.pbm"
}

# One page of a PDF: render_pdf PDF PAGE DPI (prints PBM).
render_pdf() {
  pdftoppm -mono -r "$3" -f "$2" -l "$2" "$1"
}

for n in 1 2 3 4 5 6 7 8; do
  make_page "ccitt$n" jbgtopbm "/usr/share/jbigkit-testdata/ccitt$n.jbg"
done

dotguide="$work/dotguide.pdf"
zcat /usr/share/doc/graphviz/pdf/dotguide.pdf.gz > "$dotguide"
tasn1=/usr/share/doc/libtasn1-doc/libtasn1.pdf

make_page text-300-dot render_pdf "$dotguide" 13 300
make_page text-300-tasn1 render_pdf "$tasn1" 12 300
make_page text-600-dot render_pdf "$dotguide" 13 600
make_page drawing-300 render_pdf "$dotguide" 26 300

# 1680 x 1050 photograph of grass by the sea, scaled to 8 inches at 300 dpi.
photo() {
  jpegtopnm -quiet /usr/share/backgrounds/mate/nature/Dune.jpg | ppmtopgm \
    | pamscale -width 2400 | pamditherbw -fs -quiet | pamtopnm
}
make_page photo-300 photo

echo "pages in $pages"
