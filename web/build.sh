#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the web viewer: the page and libnorv compiled to WebAssembly, into
# build-all/web/site (or $NORV_BUILD_DIR/web/site), ready for any static server.
# Its tests: ctest --test-dir build-all/web (or scripts/test-all.sh web).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${NORV_BUILD_DIR:-$root/build-all}
bash "$root/scripts/setup.sh"
# emscripten's tools are node programs that need Debian's acorn module.
export NODE_PATH=/usr/share/nodejs
cmake -S "$root/web" -B "$out/web" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNORV_CHARTS_DIR="$out/testdata" \
  -DCMAKE_TOOLCHAIN_FILE=/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake >/dev/null
cmake --build "$out/web"
echo "web: the page is in $out/web/site"
