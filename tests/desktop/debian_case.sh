#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package norv-gdk-pixbuf, as CPack makes it from the build: the
# files where gdk-pixbuf and shared-mime-info look, the dependencies, the
# triggers, lintian without an error. Then unpacked with libnorv1 into a
# temporary root (dpkg-deb -x), where what the triggers run registers it,
# and gdk-pixbuf-thumbnailer makes a thumbnail of a page with it.
#   debian_case.sh BUILD_DIR SOURCE_DIR WORK_DIR MODULE_DIR QUERY_LOADERS SYSTEM_MODULE_DIR
# MODULE_DIR is relative to the prefix.
set -euo pipefail
build=$1 source=$2 work=$3 module_dir=$4 query=$5 system_modules=$6
rm -rf "$work"
mkdir -p "$work/debs" "$work/root" "$work/home"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { tail -20 "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/debs/norv-gdk-pixbuf_*.deb)

list=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in "usr/$module_dir/libpixbufloader-qxr.so" usr/share/mime/packages/norv-qxr.xml \
         usr/share/thumbnailers/norv-qxr.thumbnailer usr/share/doc/norv-gdk-pixbuf/copyright \
         usr/share/doc/norv-gdk-pixbuf/changelog.Debian.gz; do
  grep -qx "./$f" <<<"$list" || { echo "norv-gdk-pixbuf lacks $f"; exit 1; }
done
if grep -q -e 'libnorv\.so' -e 'mime/mime.cache' -e 'loaders\.cache' <<<"$list"; then
  echo "norv-gdk-pixbuf holds a library or a cache of another package"
  exit 1
fi
depends=$(dpkg-deb -f "$deb" Depends)
for d in 'libnorv1 (>= 1.0.0)' libgdk-pixbuf-2.0-0 libglib2.0-0; do
  grep -qF "$d" <<<"$depends" || { echo "Depends lacks $d: $depends"; exit 1; }
done
grep -qF shared-mime-info <<<"$(dpkg-deb -f "$deb" Recommends)"

# The triggers: dpkg activates those of libgdk-pixbuf-2.0-0 (the loader
# cache) and shared-mime-info (the MIME database) for every package that
# puts a file into the directories they watch. Each of our files is watched.
arch=$(dpkg --print-architecture)
watched() {  # PACKAGE FILE: FILE lies in a directory PACKAGE's triggers watch
  local triggers
  triggers=$(dpkg-query --control-path "$1" triggers)
  [ -n "$triggers" ] || { echo "$1 has no triggers"; return 1; }
  awk '$1 ~ /^interest/ {print $2}' "$triggers" | while read -r dir; do
    case "/$2" in "$dir"/*) echo yes ;; esac
  done | grep -q yes || { echo "/$2 is watched by no trigger of $1"; return 1; }
}
watched "libgdk-pixbuf-2.0-0:$arch" "usr/$module_dir/libpixbufloader-qxr.so"
watched shared-mime-info usr/share/mime/packages/norv-qxr.xml

lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then
  grep '^E:' "$work/lintian.log"
  exit 1
fi

# Unpacked: the trigger's commands over the root, then a thumbnail.
dpkg-deb -x "$(ls "$work"/debs/libnorv1_*.deb)" "$work/root"
dpkg-deb -x "$deb" "$work/root"
loader=$work/root/usr/$module_dir/libpixbufloader-qxr.so
found=$(ldd "$loader" | sed -n 's/^\s*libnorv\.so\.1 => \(.*\) (0x.*/\1/p')
case "$(readlink -f "$found")" in
  "$work"/root/usr/lib/*) ;;
  *) echo "the unpacked loader finds libnorv.so.1 at '$found'"; exit 1 ;;
esac
# shellcheck disable=SC2046
"$query" $(find "$system_modules" -name '*.so' | LC_ALL=C sort) "$loader" >"$work/loaders.cache"
update-mime-database "$work/root/usr/share/mime" >/dev/null
export GDK_PIXBUF_MODULE_FILE=$work/loaders.cache XDG_DATA_DIRS=$work/root/usr/share:/usr/share \
  XDG_DATA_HOME=$work/home GIO_USE_VFS=local
entry=$work/root/usr/share/thumbnailers/norv-qxr.thumbnailer
read -ra exec_line <<<"$(sed -n 's/^Exec=//p' "$entry")"
page=$source/tests/data/reference/ccitt2.qxr
command=()
for word in "${exec_line[@]}"; do
  case $word in
    %s) command+=(128) ;;
    %u) command+=("file://$page") ;;
    %o) command+=("$work/ccitt2.png") ;;
    *) command+=("$word") ;;
  esac
done
"${command[@]}"
[ "$(identify -format '%w x %h' "$work/ccitt2.png")" = "93 x 128" ]
warnings=$(grep -c '^W:' "$work/lintian.log" || true)
echo "debian: $(basename "$deb"), lintian: $warnings warning(s), no error"
