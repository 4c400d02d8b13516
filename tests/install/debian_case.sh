#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages of the build: made by CPack, each with the files it
# should hold and the dependencies it should have, lintian without an error;
# then unpacked together into a temporary root (dpkg-deb -x), where the
# converter runs, a program from outside the tree builds and runs against
# the library (consumer_case.sh), the Python package reads the sample, and
# every door reports the one version, VERSION (norv.h's).
#   debian_case.sh BUILD_DIR SOURCE_DIR WORK_DIR CC VERSION
set -euo pipefail
build=$1 source=$2 work=$3 cc=$4 version=$5
# Debian's interpreter, which the package is for (not the first on PATH).
py=/usr/bin/python3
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
  usr/share/man/man1/norv.1.gz usr/share/bash-completion/completions/norv \
  usr/share/doc/norv/README.python.md usr/share/doc/norv/README.desktop.md \
  usr/share/doc/norv/README.web.md
pydist=usr/lib/python3/dist-packages
contents python3-norv $pydist/norv/__init__.py $pydist/norv/pillow.py $pydist/norv/bulk.py \
  "$pydist/norv/_norv$($py -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')" \
  "$pydist/norv-$version.dist-info/METADATA" usr/share/man/man1/norv.bulk.1.gz \
  usr/share/doc/python3-norv/copyright usr/share/doc/python3-norv/README.md
if dpkg-deb -c "$(deb python3-norv)" | grep -q -e __pycache__ -e 'libnorv\.so'; then exit 1; fi
# libnorv1 holds no development file, and the library is in one package only.
if dpkg-deb -c "$(deb libnorv1)" | grep -q -e norv.h -e 'libnorv.so$'; then exit 1; fi
if dpkg-deb -c "$(deb libnorv-dev)" | grep -q 'libnorv.so.1.0.0'; then exit 1; fi

dpkg-deb -f "$(deb libnorv-dev)" Depends | grep -q '^libnorv1 (= 1\.0\.0-1)$'
dpkg-deb -f "$(deb libnorv1)" Depends | grep -q 'libc6'
dpkg-deb -f "$(deb norv)" Depends | grep -q 'libtiff'
dpkg-deb -f "$(deb python3-norv)" Recommends | grep -qF "norv (= $version-1)" ||
  { echo "python3-norv: bulk needs the converter, and does not recommend it"; exit 1; }
pydepends=$(dpkg-deb -f "$(deb python3-norv)" Depends)
for d in "libnorv1 (>= $version)" 'python3 (>= 3.' python3-numpy; do
  grep -qF "$d" <<<"$pydepends" || { echo "python3-norv: Depends lacks $d: $pydepends"; exit 1; }
done
dpkg-deb --ctrl-tarfile "$(deb libnorv1)" | tar -xO ./shlibs | grep -q '^libnorv 1 libnorv1'
dpkg-deb --ctrl-tarfile "$(deb libnorv1)" | tar -xO ./triggers | grep -q 'activate-noawait ldconfig'

lintian --tag-display-limit 0 "$work"/debs/*.deb >"$work/lintian.log" 2>&1 || true
if grep -q '^E:' "$work/lintian.log"; then
  grep '^E:' "$work/lintian.log"
  exit 1
fi

for d in "$work"/debs/*.deb; do dpkg-deb -x "$d" "$work/root"; done
bash "$source/tests/install/consumer_case.sh" "$work/root/usr" "$source" "$work" "$cc"

# norv(1)'s FILES are the packages' paths.
man=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$work/root/usr/share/man/man1/norv.1.gz" 2>/dev/null)
files=$(sed -n '/^FILES/,/^[A-Z]/p' <<<"$man" | grep -oE '/usr/[^ ,]*' | sed 's/[.,;]$//')
[ "$(wc -l <<<"$files")" -ge 4 ] || { echo "norv(1): FILES names too few paths: $files"; exit 1; }
for f in $files; do
  [ -e "$work/root$f" ] || { echo "norv(1) FILES names $f, which no package holds"; exit 1; }
done
for example in '-o [a-z]*\.pdf' ' -o '; do
  sed -n '/^EXAMPLES/,/^[A-Z]/p' <<<"$man" | grep -q -- "$example" ||
    { echo "norv(1): no example with $example"; exit 1; }
done
bash "$source/tests/install/completion_case.sh" \
  "$work/root/usr/share/bash-completion/completions/norv" "$work/root/usr/bin/norv" "$work/completion"

# The Python package, from the unpacked root: the module, the plugin, bulk.
export PYTHONPATH=$work/root/$pydist LD_LIBRARY_PATH=$work/root/usr/lib PYTHONDONTWRITEBYTECODE=1
(cd "$work" && $py - "$work/root" "$source/tests/data/sample.qxr" <<'PY'
import sys
import norv, norv._norv, norv.pillow
from PIL import Image
root, sample = sys.argv[1], sys.argv[2]
assert norv.__file__.startswith(root) and norv._norv.__file__.startswith(root), norv._norv.__file__
with Image.open(sample) as im:
    im.load()
    assert im.size == (1728, 2376), im.size
PY
)
# norv.bulk(1) describes every option of the bulk's --help.
bulkman=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$work/root/usr/share/man/man1/norv.bulk.1.gz" 2>/dev/null)
for option in $($py -m norv.bulk --help | grep -oE '^  -[-a-z]+(, --[-a-z]+)?' | grep -oE -- '-[-a-z]+'); do
  grep -qE -- "^ *(-[-a-z]+, )?$option( |,|$)" <<<"$bulkman" || { echo "norv.bulk(1) lacks $option"; exit 1; }
done
mkdir -p "$work/bulk-in" "$work/bulk-out"
cp "$source/tests/data/sample.qxr" "$work/bulk-in/"
$py -m norv.bulk "$work/bulk-in" --to pbm --out "$work/bulk-out" --workers 1 -q \
  --converter "$work/root/usr/bin/norv" >"$work/bulk.log"
pamfile "$work/bulk-out/sample.pbm" | grep -q 'PBM raw, 1728 by 2376'

# One version behind every door.
norv=$work/root/usr/bin/norv
"$norv" decode "$source/tests/data/sample.qxr" -o "$work/version.pdf"
"$norv" decode "$source/tests/data/sample.qxr" -o "$work/version.tif"
seen=$(
  echo "norv --version: $("$norv" --version)"
  echo "norv(1): $(zcat "$work/root/usr/share/man/man1/norv.1.gz" | sed -n 's/^\.TH [^ ]* [^ ]* "[^"]*" "\([^"]*\)".*/\1/p')"
  echo "norv.__version__: $($py -c 'import norv; print(norv.__version__)')"
  echo "python metadata: $($py -c 'import importlib.metadata as m; print(m.version("norv"))')"
  echo "libnorv: $($py -c 'import norv; print(norv.library_version())')"
  echo "pkg-config: $(PKG_CONFIG_LIBDIR=$work/root/usr/lib/pkgconfig pkg-config --modversion norv)"
  echo "PDF Producer: $(pdfinfo "$work/version.pdf" | sed -n 's/^Producer: *//p')"
  echo "TIFF Software: $(tiffinfo "$work/version.tif" 2>/dev/null | sed -n 's/^ *Software: //p')"
  for d in "$work"/debs/*.deb; do
    echo "$(dpkg-deb -f "$d" Package): $(dpkg-deb -f "$d" Version)"
  done
)
wrong=$(grep -vE "(: |norv |norv.bulk )$(sed 's/\./\\./g' <<<"$version")(-1)?$" <<<"$seen" || true)
if [ -n "$wrong" ]; then
  echo "not version $version:"
  echo "$wrong"
  exit 1
fi
echo "versions: $(wc -l <<<"$seen") doors say $version"
echo "debian: $(cd "$work/debs" && ls ./*.deb | tr '\n' ' ')lintian: $(grep -c '^W:' "$work/lintian.log") warning(s), no error"
