#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages libnorv1, libnorv-dev and norv in one command:
# a Release build for /usr (multiarch library directory) in
# $NORV_BUILD_DIR/deb (default build-all/deb), CPack, then lintian, which
# must report no error. The packages land in $NORV_BUILD_DIR/packages.
#   bash scripts/debian-packages.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${NORV_BUILD_DIR:-$root/build-all}
cores=$(nproc 2>/dev/null || echo 2)
jobs=${NORV_JOBS:-$((cores < 6 ? cores : 6))}
bash "$root/scripts/setup.sh"
echo "debian-packages: building in $out/deb"
cmake -S "$root" -B "$out/deb" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DNORV_CHARTS_DIR="$out/testdata" >"$out/deb-configure.log"
cmake --build "$out/deb" -j "$jobs" >"$out/deb-build.log"
rm -rf "$out/packages"
cpack --config "$out/deb/CPackConfig.cmake" -G DEB -B "$out/packages" >"$out/deb-cpack.log" 2>&1
rm -rf "$out/packages/_CPack_Packages"
lintian --tag-display-limit 0 "$out"/packages/*.deb 2>&1 | grep -v 'root privileges' | tee "$out/deb-lintian.log"
if grep -q '^E:' "$out/deb-lintian.log"; then
  echo "debian-packages: lintian reports errors" >&2
  exit 1
fi
ls -l "$out"/packages/*.deb
