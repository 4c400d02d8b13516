#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs every Debian package the project's builds and tests use. Quick when
# everything is there already: then it asks apt nothing.
#   bash scripts/setup.sh            # install what is missing
#   NORV_EXTRA_PACKAGES="a b" bash scripts/setup.sh
set -euo pipefail

packages=(
  # compilers and build tools
  g++ g++-multilib clang libclang-rt-14-dev cmake ninja-build binutils file
  # the style and the lint (targets format-check and tidy)
  clang-format clang-tidy
  # i686 and x86_64 Windows: MinGW-w64 and Wine to run their programs
  mingw-w64 wine wine32:i386 wine64
  # tests: GoogleTest sources for -m32 and MinGW, Google Benchmark, valgrind
  googletest libgtest-dev libbenchmark-dev valgrind libc6-dbg:i386
  # libraries the tests and tools link, for each architecture that links them
  zlib1g-dev zlib1g-dev:i386 libz-mingw-w64-dev libpng-dev libtiff-dev libjbig-dev
  # norv_bench in the i686 build: G4, JBIG1 and Google Benchmark for i386
  libtiff-dev:i386 libjbig-dev:i386 libbenchmark-dev:i386
  # test data: the CCITT charts and their converter; tools the scripts call
  jbigkit-bin jbigkit-testdata poppler-utils gzip diffutils
  # the norv tests check against tools nobody here wrote: libtiff's tiffcp,
  # tiffsplit, tiffinfo; netpbm's pamsplit, tifftopnm, pngtopnm; pngcheck;
  # script(1); bindfs, a FUSE file system that takes no O_TMPFILE
  libtiff-tools netpbm pngcheck bsdutils bindfs
  # the man pages, and the Debian packages with their check
  scdoc help2man man-db dpkg-dev fakeroot lintian pkg-config
  # the desktop: the gdk-pixbuf loader, the MIME database, the thumbnailer, GIO's
  # tool, ImageMagick to compare what they show, and Eye of GNOME under Xvfb
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info libglib2.0-bin imagemagick
  eog xvfb xauth dbus-daemon
  # the Qt image plug-in, built for Qt 5 and Qt 6
  qtbase5-dev qt6-base-dev
  # the Python package (python/): Debian's interpreter, its build and test modules
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
  python3-pybind11 pybind11-dev python3-numpy python3-pil python3-pytest
  python3-dask python3-distributed mypy
  # norv's PDF documents: libqpdf writes and reads their structure, jbig2dec
  # decodes JBIG2 images; qpdf checks them, jbig2dec and img2pdf make inputs,
  # poppler-utils (above) lists and renders them
  libqpdf-dev qpdf libjbig2dec0-dev jbig2dec img2pdf
  # the web viewer: emscripten (its tools need node's acorn module) and the
  # browser its tests drive headless
  emscripten node-acorn nodejs chromium
)
# shellcheck disable=SC2206
packages+=(${NORV_EXTRA_PACKAGES:-})

native=$(dpkg --print-architecture)
# Installed: NAME for the native architecture (or all), NAME:ARCH for ARCH.
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" != "$1" ] || arch="$native"
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^installed ($arch|all)\$"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages installed"
  exit 0
fi

echo "setup: installing ${missing[*]}"
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install packages" >&2; exit 1; }
  as_root=(sudo)
fi
# The i386 packages (wine32, libc6-dbg, zlib, the benchmark's) need the architecture enabled.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
  "${as_root[@]}" apt-get update
elif ! apt-cache show "${missing[@]}" >/dev/null 2>&1; then
  "${as_root[@]}" apt-get update
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"

still=()
for p in "${missing[@]}"; do
  installed "$p" || still+=("$p")
done
if [ ${#still[@]} -ne 0 ]; then
  echo "setup: could not install ${still[*]}" >&2
  exit 1
fi
echo "setup: done"
