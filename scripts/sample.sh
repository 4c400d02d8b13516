#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job on the bundled sample: installs what is missing, builds the
# x86_64 filter, kernel library, norvhost and the norv converter, prints what
# the filter's probe reports for tests/data/sample.qxr (or for the files
# given), then converts the sample to PBM and TIFF G4 and back with norv.
#   scripts/sample.sh [FILE.qxr...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${NORV_BUILD_DIR:-$root/build-all}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${NORV_JOBS:-$((cores < 6 ? cores : 6))}

mkdir -p "$out"
bash "$root/scripts/setup.sh" >&2
echo "# building the filter, norvhost and norv into $out/x86_64 (log: $out/sample-build.log)" >&2
cmake -S "$root" -B "$out/x86_64" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DNORV_CHARTS_DIR="$out/testdata" >"$out/sample-build.log" 2>&1 ||
  { tail -n 40 "$out/sample-build.log"; exit 1; }
cmake --build "$out/x86_64" -j "$jobs" --target norvhost norv >>"$out/sample-build.log" 2>&1 ||
  { tail -n 40 "$out/sample-build.log"; exit 1; }
echo "# built" >&2

[ $# -gt 0 ] || set -- "$root/tests/data/sample.qxr"
for f in "$@"; do
  echo "# $f"
  "$out/x86_64/bin/norvhost" info "$f"
done

echo "# norv: the sample to PBM and TIFF G4 and back"
bash "$root/tools/norv/demo.sh" "$out/x86_64"
