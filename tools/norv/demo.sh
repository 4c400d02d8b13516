#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Converts the bundled page (tests/data/sample.qxr, CCITT chart 1) to PBM and
# to a CCITT G4 TIFF and back, checks that both come back byte for byte, and
# prints the sizes side by side.
#   bash tools/norv/demo.sh [BUILD_DIR]    (default: build-all/x86_64, as sample.sh builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${NORV_BUILD_DIR:-$root/build-all}/x86_64}
norv=$build/bin/norv
[ -x "$norv" ] || { echo "demo: $norv missing: cmake --build $build --target norv" >&2; exit 1; }
sample=$root/tests/data/sample.qxr
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$norv" info "$sample"
"$norv" decode "$sample" "$work/page.pbm"
"$norv" decode "$sample" "$work/page.tif"            # G4 by default
# PBM carries no resolution: give the sample's, so that the bytes come back.
"$norv" encode --xres 300 --yres 300 "$work/page.pbm" "$work/from-pbm.qxr"
"$norv" encode "$work/page.tif" "$work/from-tiff.qxr"
cmp "$sample" "$work/from-pbm.qxr"
cmp "$sample" "$work/from-tiff.qxr"
echo "round trips PBM and TIFF G4: identical to the sample"
printf '%-22s %10s\n' "PBM (raw P4)" "$(stat -c %s "$work/page.pbm")" \
  "TIFF (CCITT G4)" "$(stat -c %s "$work/page.tif")" \
  "Norv Proprietary" "$(stat -c %s "$sample")"
