#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs libnorv and the desktop component into a fresh prefix, as
# `cmake --install` puts them, and registers them there as a system does: the
# loader in a loader cache of the prefix's own (gdk-pixbuf-query-loaders over
# the machine's loaders and ours, as the Debian trigger runs it), the MIME
# type in a MIME database of its own (update-mime-database). The other
# desktop tests run with both (GDK_PIXBUF_MODULE_FILE, XDG_DATA_DIRS).
#   prefix_case.sh BUILD_DIR WORK_DIR LIBDIR MODULE_DIR QUERY_LOADERS SYSTEM_MODULE_DIR
# LIBDIR and MODULE_DIR are relative to the prefix.
set -euo pipefail
build=$1 work=$2 libdir=$3 module_dir=$4 query=$5 system_modules=$6
rm -rf "$work"
mkdir -p "$work/tmp" "$work/home"
prefix=$work/prefix
for component in runtime desktop; do
  cmake --install "$build" --prefix "$prefix" --component $component >"$work/install-$component.log"
done
loader=$prefix/$module_dir/libpixbufloader-qxr.so
for f in "$loader" "$prefix/share/mime/packages/norv-qxr.xml" \
         "$prefix/share/thumbnailers/norv-qxr.thumbnailer"; do
  [ -f "$f" ] || { echo "not installed: $f"; exit 1; }
done
# The loader finds libnorv in its own prefix, and shows gdk-pixbuf its two
# entry points only.
found=$(ldd "$loader" | sed -n 's/^\s*libnorv\.so\.1 => \(.*\) (0x.*/\1/p')
ours=$(readlink -f "$prefix/$libdir/libnorv.so.1")
[ -n "$found" ] && [ "$(readlink -f "$found")" = "$ours" ] ||
  { echo "the loader finds libnorv.so.1 at '$found'"; exit 1; }
exported=$(nm -D --defined-only "$loader" | awk '{print $3}' | LC_ALL=C sort | tr '\n' ' ')
[ "$exported" = "fill_info fill_vtable " ] || { echo "exported: $exported"; exit 1; }

# shellcheck disable=SC2046
"$query" $(find "$system_modules" -name '*.so' | LC_ALL=C sort) "$loader" >"$work/loaders.cache" \
  2>"$work/query-loaders.log"
# Our entry: the module, its format line, MIME types, extensions, magics.
entry=$(grep -A6 -F "\"$loader\"" "$work/loaders.cache" || true)
expected=$(printf '%s\n' "\"$loader\"" \
  '"qxr" 4 "gdk-pixbuf" "Norv Proprietary bilevel image" "Other"' \
  '"image/x-qxr" ""' '"qxr" ""' '"QXRI" "" 100' '"QXRi" "" 100' '')
if [ "$entry" != "$expected" ]; then
  echo "gdk-pixbuf-query-loaders did not take the loader as it should:"
  printf '%s\n' "$entry"
  cat "$work/query-loaders.log"
  exit 1
fi

update-mime-database "$prefix/share/mime" >"$work/update-mime-database.log" 2>&1
[ -s "$prefix/share/mime/image/x-qxr.xml" ] || { cat "$work/update-mime-database.log"; exit 1; }
echo "prefix: loader and MIME type registered in $work"
