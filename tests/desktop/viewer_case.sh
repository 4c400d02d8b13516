#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A real viewer: Eye of GNOME opens a page full screen under Xvfb, with the
# loader and the MIME type from the test prefix, and a screenshot of the
# screen is taken once the page is up. The page must be what the screen
# shows: the bright rectangle on eog's black background has the page's
# proportions, and its pixels are close to ImageMagick's downscale of the
# chart to that size (normalised RMSE), far from another chart's. The
# screenshot stays in WORK_DIR/viewer/eog-ccitt1.png for a person to look at.
#   viewer_case.sh WORK_DIR SOURCE_DIR CHARTS_DIR
set -euo pipefail
work=$1 source=$2 charts=$3
d=$work/viewer
rm -rf "$d"
mkdir -p "$d/home"
# eog keeps its settings, recent files and cache under HOME.
export HOME=$d/home XDG_CONFIG_HOME=$d/home/config XDG_CACHE_HOME=$d/home/cache
page=$source/tests/data/reference/ccitt1.qxr
shot=$d/eog-ccitt1.png

# The session under Xvfb: eog, then screenshots until the page is up (a
# bright area larger than 200 x 200 pixels), 30 s at most, and one more a
# second later.
cat >"$d/session.sh" <<SESSION
eog --fullscreen "$page" >"$d/eog.log" 2>&1 &
eog=\$!
for try in \$(seq 60); do
  sleep 0.5
  import -window root "$d/try.png"
  size=\$(convert "$d/try.png" -fuzz 10% -trim -format '%w %h' info:)
  if [ "\${size% *}" -gt 200 ] && [ "\${size#* }" -gt 200 ]; then
    sleep 1  # the rest of the page, if it was still being drawn
    import -window root "$shot"
    break
  fi
done
kill \$eog
wait \$eog || true
SESSION
xvfb-run -a -s "-screen 0 1024x768x24" dbus-run-session -- bash "$d/session.sh" \
  >"$d/session.log" 2>&1
[ -f "$shot" ] || { echo "eog showed no page in 30 s:"; tail -20 "$d/eog.log"; exit 1; }

convert "$shot" -fuzz 10% -trim +repage -colorspace Gray "$d/shown.png"
read -r w h <<<"$(identify -format '%w %h' "$d/shown.png")"
pbm_w=1728 pbm_h=2376
awk -v w="$w" -v h="$h" -v pw=$pbm_w -v ph=$pbm_h \
  'BEGIN { r = (w / h) / (pw / ph); exit !(r > 0.98 && r < 1.02) }' ||
  { echo "the shown page is $w x $h, not in the page's proportions"; exit 1; }
for chart in 1 4; do
  convert "$charts/ccitt$chart.pbm" -resize "${w}x${h}!" -colorspace Gray "$d/ccitt$chart-$w.png"
done
rmse() { { compare -metric RMSE "$1" "$2" null: 2>&1 || true; } | sed -E 's/.*\((.*)\).*/\1/'; }
same=$(rmse "$d/shown.png" "$d/ccitt1-$w.png")
different=$(rmse "$d/shown.png" "$d/ccitt4-$w.png")
echo "eog shows the page at $w x $h: RMSE $same against it, $different against ccitt4"
awk -v same="$same" -v different="$different" \
  'BEGIN { exit !(same < 0.1 && different > 3 * same) }' ||
  { echo "the screen does not show the page"; exit 1; }
