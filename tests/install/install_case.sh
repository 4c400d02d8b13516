#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds a program from outside
# the tree against it, once with pkg-config and once with find_package(Norv)
# (shared and static); each decodes and encodes the bundled sample. The
# installed converter reads the sample too.
#   install_case.sh BUILD_DIR SOURCE_DIR WORK_DIR CC
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4
sample=$source/tests/data/sample.qxr
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# Only what the prefix holds: the consumer's sources are copied out of the tree.
cp -r "$source/tests/install/consumer" "$work/src"

libdir=$(dirname "$(find "$prefix" -name norv.pc -path '*/pkgconfig/*')")/..
export PKG_CONFIG_PATH=$libdir/pkgconfig
export PKG_CONFIG_LIBDIR=$libdir/pkgconfig
[ "$(pkg-config --modversion norv)" = 1.0.0 ]
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror "$work/src/consumer.c" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs norv) -Wl,-rpath,"$(pkg-config --variable=libdir norv)"
"$work/consumer-pc" "$sample" "$work/pc.qxr"
cmp "$work/pc.qxr" "$sample"

cmake -S "$work/src" -B "$work/cmake-build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$work/cmake.log"
cmake --build "$work/cmake-build" >>"$work/cmake.log"
"$work/cmake-build/consumer" "$sample" "$work/cmake.qxr"
"$work/cmake-build/consumer_static" "$sample" "$work/cmake-static.qxr"
cmp "$work/cmake.qxr" "$sample"
cmp "$work/cmake-static.qxr" "$sample"
# The shared one is the prefix's library.
ldd "$work/cmake-build/consumer" | grep -q "$prefix/.*libnorv.so.1"
if ldd "$work/cmake-build/consumer_static" | grep -q libnorv; then exit 1; fi

if [ -x "$prefix/bin/norv" ]; then
  "$prefix/bin/norv" info "$sample" >"$work/norv-info.log"
  grep -q 1728 "$work/norv-info.log"
fi
echo "install: ok ($prefix)"
