#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs libnorv and the Qt plug-ins into a fresh prefix, as `cmake
# --install` puts them; the plug-in tests load them from there.
#   prefix_case.sh BUILD_DIR WORK_DIR LIBDIR PLUGIN_DIR...
# LIBDIR and each PLUGIN_DIR (an imageformats folder) are relative to the prefix.
set -euo pipefail
build=$1 work=$2 libdir=$3
shift 3
rm -rf "$work"
prefix=$work/prefix
mkdir -p "$work"
for component in runtime qt; do
  cmake --install "$build" --prefix "$prefix" --component $component >"$work/install-$component.log"
done
ours=$(readlink -f "$prefix/$libdir/libnorv.so.1")
for dir in "$@"; do
  plugin=$prefix/$dir/libqxr.so
  [ -f "$plugin" ] || { echo "not installed: $plugin"; exit 1; }
  # It finds libnorv in its own prefix, and shows Qt its plug-in entry points only.
  found=$(ldd "$plugin" | sed -n 's/^\s*libnorv\.so\.1 => \(.*\) (0x.*/\1/p')
  [ -n "$found" ] && [ "$(readlink -f "$found")" = "$ours" ] ||
    { echo "$plugin finds libnorv.so.1 at '$found'"; exit 1; }
  exported=$(nm -D --defined-only "$plugin" | awk '{print $3}' | grep -vE '^(qt_plugin_.*|__bss_start|_edata|_end)$' || true)
  [ -z "$exported" ] || { echo "$plugin exports more than its entry points:" $exported; exit 1; }
done
# KDE Frameworks 5 finds the format through its service file, beside the Qt 5 plug-in.
case "$*" in
  *qt5*) [ -f "$prefix/share/kservices5/qimageioplugins/qxr.desktop" ] ||
           { echo "not installed: the KDE service file"; exit 1; } ;;
esac
echo "prefix: Qt plug-ins installed in $prefix"
