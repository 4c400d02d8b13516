#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The thumbnailer entry as a file manager runs it: its Exec line with a size
# of 256, the page's URI and an output file. The thumbnail must look like the
# page: close to ImageMagick's own 256-pixel downscale of the chart's PBM
# (normalised RMSE), and far from another chart's. The loader averages the
# page into the thumbnail's size as it decodes: every pixel within one level
# of ImageMagick's area average of the PBM (-scale). The thumbnails stay in
# WORK_DIR/thumbnails for a person to look at.
#   thumbnail_case.sh WORK_DIR SOURCE_DIR CHARTS_DIR
set -euo pipefail
work=$1 source=$2 charts=$3
entry=$work/prefix/share/thumbnailers/norv-qxr.thumbnailer
d=$work/thumbnails
rm -rf "$d"
mkdir -p "$d"
grep -qx 'MimeType=image/x-qxr;' "$entry"
tryexec=$(sed -n 's/^TryExec=//p' "$entry")
[ -x "$tryexec" ] || { echo "TryExec $tryexec is not a program"; exit 1; }
read -ra exec_line <<<"$(sed -n 's/^Exec=//p' "$entry")"

# thumbnail CHART: WORK_DIR/thumbnails/ccittN.png
thumbnail() {
  local page=$source/tests/data/reference/ccitt$1.qxr out=$d/ccitt$1.png command=()
  for word in "${exec_line[@]}"; do
    case $word in
      %s) command+=(256) ;;
      %u) command+=("file://$page") ;;
      %o) command+=("$out") ;;
      *) command+=("$word") ;;
    esac
  done
  "${command[@]}"
  convert "$charts/ccitt$1.pbm" -resize 256x256 "$d/ccitt$1-reference.png"
  convert "$charts/ccitt$1.pbm" -scale 256x256 -colorspace Gray "$d/ccitt$1-average.png"
}
# rmse A B: ImageMagick's normalised root mean square difference, 0 to 1
# (compare exits with 1 when the images differ at all).
rmse() { { compare -metric RMSE "$1" "$2" null: 2>&1 || true; } | sed -E 's/.*\((.*)\).*/\1/'; }

for chart in 1 4 7; do thumbnail $chart; done
for chart in 1 4 7; do
  size=$(identify -format '%w x %h' "$d/ccitt$chart.png")
  [ "$size" = "186 x 256" ] || { echo "ccitt$chart: thumbnail of $size"; exit 1; }
  same=$(rmse "$d/ccitt$chart.png" "$d/ccitt$chart-reference.png")
  other=$(( chart == 1 ? 4 : 1 ))
  different=$(rmse "$d/ccitt$chart.png" "$d/ccitt$other-reference.png")
  echo "ccitt$chart: RMSE $same against its page, $different against ccitt$other"
  awk -v same="$same" -v different="$different" \
    'BEGIN { exit !(same < 0.08 && different > 3 * same) }' ||
    { echo "ccitt$chart: the thumbnail does not look like its page"; exit 1; }
  # Pixels more than one level of 255 (0.39 %) from the average.
  convert "$d/ccitt$chart.png" -colorspace Gray "$d/ccitt$chart-gray.png"
  off=$({ compare -metric AE -fuzz 0.6% "$d/ccitt$chart-gray.png" "$d/ccitt$chart-average.png" \
    null: 2>&1 || true; })
  [ "$off" = 0 ] || { echo "ccitt$chart: $off pixels off the area average"; exit 1; }
done
