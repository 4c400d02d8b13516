#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a fresh prefix, then builds and runs a program from
# outside the tree against it (consumer_case.sh).
#   install_case.sh BUILD_DIR SOURCE_DIR WORK_DIR CC
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4
rm -rf "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
for f in include/norv.h lib/libnorv.so.1 lib/libnorv.a lib/pkgconfig/norv.pc \
         lib/cmake/Norv/NorvConfig.cmake lib/norv/libnorvflt.so lib/norv/libnorvkrn.so bin/norv \
         share/bash-completion/completions/norv share/man/man1/norv.1.gz \
         share/man/man3/libnorv.3.gz share/doc/norv/README.md share/doc/norv/README.python.md \
         share/doc/norv/README.desktop.md share/doc/norv/README.web.md; do
  [ -e "$work/prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
bash "$source/tests/install/consumer_case.sh" "$work/prefix" "$source" "$work" "$cc"
