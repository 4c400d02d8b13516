#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds a program from outside the tree against libnorv in PREFIX, once with
# pkg-config and once with find_package(Norv) (shared and static); each
# decodes and encodes the bundled sample, byte for byte. The converter in
# PREFIX reads the sample too. Used after an install and after unpacking
# the Debian packages.
#   consumer_case.sh PREFIX SOURCE_DIR WORK_DIR CC
set -euo pipefail
prefix=$1 source=$2 work=$3 cc=$4
sample=$source/tests/data/sample.qxr
mkdir -p "$work"

# Only what the prefix holds: the consumer's sources are copied out of the tree.
rm -rf "$work/src"
cp -r "$source/tests/install/consumer" "$work/src"

pc=$(find "$prefix" -name norv.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || { echo "no norv.pc in $prefix"; exit 1; }
export PKG_CONFIG_PATH PKG_CONFIG_LIBDIR
PKG_CONFIG_PATH=$(dirname "$pc")
PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
[ "$(pkg-config --modversion norv)" = 1.0.0 ]
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$work/src/consumer.c" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs norv) -Wl,-rpath,"$(pkg-config --variable=libdir norv)"
"$work/consumer-pc" "$sample" "$work/pc.qxr"
cmp "$work/pc.qxr" "$sample"
ldd "$work/consumer-pc" | grep -q "$prefix/.*libnorv.so.1"
# Without the rpath, as the README says: the prefix's library only through
# LD_LIBRARY_PATH (unless the system has one of its own).
# shellcheck disable=SC2046
"$cc" -std=c99 "$work/src/consumer.c" -o "$work/consumer-bare" $(pkg-config --cflags --libs norv)
if ! /sbin/ldconfig -p | grep -q 'libnorv\.so\.1 '; then
  if env -u LD_LIBRARY_PATH "$work/consumer-bare" "$sample" "$work/bare.qxr" 2>"$work/bare.log"; then
    echo "a program without rpath found libnorv.so.1 outside $prefix"; exit 1
  fi
  grep -q 'libnorv.so.1' "$work/bare.log"
fi
LD_LIBRARY_PATH="$(pkg-config --variable=libdir norv)" "$work/consumer-bare" "$sample" "$work/bare.qxr"
cmp "$work/bare.qxr" "$sample"

cmake -S "$work/src" -B "$work/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log"
cmake --build "$work/cmake-build" >>"$work/cmake.log"
"$work/cmake-build/consumer" "$sample" "$work/cmake.qxr"
"$work/cmake-build/consumer_static" "$sample" "$work/cmake-static.qxr"
cmp "$work/cmake.qxr" "$sample"
cmp "$work/cmake-static.qxr" "$sample"
# The shared one is the prefix's library; the static one needs none.
ldd "$work/cmake-build/consumer" | grep -q "$prefix/.*libnorv.so.1"
if ldd "$work/cmake-build/consumer_static" | grep -q libnorv; then exit 1; fi

if [ -x "$prefix/bin/norv" ]; then
  "$prefix/bin/norv" info "$sample" >"$work/norv-info.log"
  grep -q 1728 "$work/norv-info.log"
  "$prefix/bin/norv" decode "$sample" "$work/sample.pbm"
  # netpbm reads what the installed converter wrote.
  pamfile "$work/sample.pbm" | grep -q 'PBM raw, 1728 by 2376'
fi
echo "consumer: ok against $prefix"
