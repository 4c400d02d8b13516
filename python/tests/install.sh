#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the package as python/README.md says, against a build's libnorv:
#   install.sh PYTHON SOURCE_DIR BUILD_DIR ENV_DIR
# ENV_DIR/venv is then a virtual environment of PYTHON holding norv. pip builds
# in the tree it is given, so it is given a copy, and the source stays clean.
set -euo pipefail
python=$1 source=$2 build=$3 env=$4

rm -rf "$env"
mkdir -p "$env"
cp -r "$source" "$env/src"
rm -rf "$env/src/build" "$env/src/"*.egg-info
"$python" -m venv --system-site-packages "$env/venv"
LIBNORV_BUILD_DIR=$build PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
  "$env/venv/bin/python" -m pip install --no-build-isolation --no-index "$env/src"

# Installed, and from the venv, not the copy of the source.
cd "$env"
"$env/venv/bin/python" - "$env/venv" <<'PY'
import sys, norv, norv._norv
assert norv.__file__.startswith(sys.argv[1]), norv.__file__
print("norv", norv.__version__, "over libnorv", norv.library_version(), "from", norv._norv.__file__)
PY
