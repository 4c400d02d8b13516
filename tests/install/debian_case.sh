#!/usr/bin/env bash
# The Debian packages of the build: made by CPack, each with the files it
# should hold and the dependencies it should have, lintian without an error;
# then unpacked together into a temporary root (dpkg-deb -x), where the
# converter runs and a program from outside the tree builds and runs
# against the library (consumer_case.sh).
#   debian_case.sh BUILD_DIR SOURCE_DIR WORK_DIR CC
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4
rm -rf "$work"
mkdir -p "$work/debs" "$work/root"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/debs" >"$work/cpack.log" 2>&1 ||
  { tail -20 "$work/cpack.log"; exit 1; }
deb() { ls "$work/debs/$1"_*.deb; }

# contents PACKAGE PATH...: each path is in the package.
contents() {
  local package=$1
  shift
  local list
  list=$(dpkg-deb -c "$(deb "$package")" | awk '{print $6}')
  for f in "$@"; do
    grep -qx "./$f" <<<"$list" || { echo "$package lacks $f"; exit 1; }
  done
}
contents libnorv1 usr/lib/libnorv.so.1.0.0 usr/share/doc/libnorv1/copyright
contents libnorv-dev usr/include/norv.h usr/lib/libnorv.a usr/lib/pkgconfig/norv.pc \
  usr/lib/cmake/Norv/NorvConfig.cmake usr/share/man/man3/libnorv.3.gz
contents norv usr/bin/norv usr/lib/norv/libnorvflt.so usr/lib/norv/libnorvkrn.so \
  usr/share/man/man1/norv.1.gz
# libnorv1 holds no development file, and the library is in one package only.
if dpkg-deb -c "$(deb libnorv1)" | grep -q -e norv.h -e 'libnorv.so$'; then exit 1; fi
if dpkg-deb -c "$(deb libnorv-dev)" | grep -q 'libnorv.so.1.0.0'; then exit 1; fi

dpkg-deb -f "$(deb libnorv-dev)" Depends | grep -q '^libnorv1 (= 1\.0\.0-1)$'
dpkg-deb -f "$(deb libnorv1)" Depends | grep -q 'libc6'
dpkg-deb -f "$(deb norv)" Depends | grep -q 'libtiff'
dpkg-deb --ctrl-tarfile "$(deb libnorv1)" | tar -xO ./shlibs | grep -q '^libnorv 1 libnorv1'
dpkg-deb --ctrl-tarfile "$(deb libnorv1)" | tar -xO ./triggers | grep -q 'activate-noawait ldconfig'

lintian --tag-display-limit 0 "$work"/debs/*.deb >"$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then
  grep '^E:' "$work/lintian.log"
  exit 1
fi

for d in "$work"/debs/*.deb; do dpkg-deb -x "$d" "$work/root"; done
bash "$source/tests/install/consumer_case.sh" "$work/root/usr" "$source" "$work" "$cc"
echo "debian: $(cd "$work/debs" && ls ./*.deb | tr '\n' ' ')lintian: $(grep -c '^W:' "$work/lintian.log") warning(s), no error"
