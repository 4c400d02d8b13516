# SPDX-License-Identifier: Apache-2.0
"""Builds norv._norv against libnorv, found in one of two places:

- LIBNORV_BUILD_DIR=<a CMake build directory of this project>: the library of
  that build (<dir>/bin/libnorv.so) and the header of its source tree (the
  source directory that <dir>/CMakeCache.txt records);
- otherwise pkg-config's norv (an installed prefix: set PKG_CONFIG_PATH to
  <prefix>/lib/pkgconfig for one outside pkg-config's own search path).

The version is that of the norv.h found: the module and the library it is
built against are one release.

The module records the library's directory as its run path unless it is one
the dynamic linker searches anyway, so that it loads the libnorv it was built
with and needs no LD_LIBRARY_PATH.
"""

import os
import re
import shlex
import subprocess
import sys
from pathlib import Path

from pybind11.setup_helpers import Pybind11Extension, build_ext
from setuptools import setup

# Directories the dynamic linker searches without being told (Debian's).
SYSTEM_LIBRARY_DIRS = {"/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib",
                       "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu",
                       "/lib/i386-linux-gnu", "/usr/lib/i386-linux-gnu"}


def fail(message):
    sys.exit(f"norv: {message}")


def from_build_dir(build):
    build = Path(build).resolve()
    cache = build / "CMakeCache.txt"
    if not cache.is_file():
        fail(f"LIBNORV_BUILD_DIR={build} is not a CMake build directory (no CMakeCache.txt)")
    source = None
    for line in cache.read_text().splitlines():
        if line.startswith("norv_SOURCE_DIR:STATIC="):
            source = Path(line.split("=", 1)[1])
    if source is None:
        fail(f"{cache} is not a build of norv (no norv_SOURCE_DIR)")
    include, libdir = source / "include", build / "bin"
    if not (include / "norv.h").is_file() or not (libdir / "libnorv.so").exists():
        fail(f"no norv.h in {include} or no libnorv.so in {libdir}: build the project first")
    return [str(include)], [str(libdir)], ["norv"], include / "norv.h"


def from_pkg_config():
    def ask(*args):
        try:
            out = subprocess.run(["pkg-config", *args, "norv"], check=True, text=True,
                                 capture_output=True).stdout
        except (OSError, subprocess.CalledProcessError):
            fail("libnorv not found: install libnorv-dev, or set PKG_CONFIG_PATH to "
                 "<prefix>/lib/pkgconfig of an installed prefix, or LIBNORV_BUILD_DIR to a build "
                 "directory of the project")
        return shlex.split(out)
    ask("--atleast-version=1.0")
    # norv.pc names its prefix from its own place (prefix/lib/pkgconfig/../..).
    include = [os.path.normpath(f[2:]) for f in ask("--cflags-only-I")]
    libdirs = [os.path.normpath(f[2:]) for f in ask("--libs-only-L")]
    libs = [f[2:] for f in ask("--libs-only-l")]
    # pkg-config leaves out -I/usr/include, so the header is found by the variable.
    header = Path(os.path.normpath(ask("--variable=includedir")[0])) / "norv.h"
    return include, libdirs, libs, header


include_dirs, library_dirs, libraries, norv_header = (
    from_build_dir(os.environ["LIBNORV_BUILD_DIR"]) if os.environ.get("LIBNORV_BUILD_DIR")
    else from_pkg_config())
run_path = [d for d in library_dirs if d not in SYSTEM_LIBRARY_DIRS]


def header_version(header):
    try:
        text = header.read_text()
    except OSError as e:
        fail(f"cannot read {header}: {e.strerror}")
    parts = dict(re.findall(r"^#define NORV_VERSION_(MAJOR|MINOR|PATCH) (\d+)$", text, re.M))
    if len(parts) != 3:
        fail(f"{header} does not give NORV_VERSION_MAJOR, _MINOR and _PATCH")
    return f"{parts['MAJOR']}.{parts['MINOR']}.{parts['PATCH']}"


setup(
    version=header_version(norv_header),
    ext_modules=[Pybind11Extension(
        "norv._norv", ["norv/_norv.cpp"], cxx_std=17, include_dirs=include_dirs,
        library_dirs=library_dirs, libraries=libraries, runtime_library_dirs=run_path,
        extra_compile_args=["-Wall", "-Wextra", "-Wshadow"])],
    cmdclass={"build_ext": build_ext},
)
