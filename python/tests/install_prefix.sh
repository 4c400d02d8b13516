#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs libnorv into a fresh prefix with cmake --install, then the package
# from it through pkg-config, as python/README.md says for an installed prefix:
#   install_prefix.sh PYTHON SOURCE_DIR BUILD_DIR WORK_DIR
# and checks that the module loads the prefix's library and reads a file.
set -euo pipefail
python=$1 source=$2 build=$3 work=$4

rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
cp -r "$source" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info
"$python" -m venv --system-site-packages "$work/venv"
env -u LIBNORV_BUILD_DIR PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" PIP_NO_CACHE_DIR=1 \
  PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$work/venv/bin/python" -m pip install --no-build-isolation --no-index "$work/src"

cd "$work"
"$work/venv/bin/python" - "$work/prefix/lib" "$source/../tests/data/sample.qxr" <<'PY'
import subprocess, sys
import norv, norv._norv, norv.pillow
from PIL import Image
libdir, sample = sys.argv[1], sys.argv[2]
linked = subprocess.run(["ldd", norv._norv.__file__], check=True, capture_output=True,
                        text=True).stdout
line = next(l for l in linked.splitlines() if "libnorv.so.1" in l)
assert f"{libdir}/libnorv.so.1" in line, line
with Image.open(sample) as im:
    im.load()
    assert im.size == (1728, 2376) and im.info["dpi"] == (300, 300)
print("norv from", libdir, "reads", sample)
PY
