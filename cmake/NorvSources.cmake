# SPDX-License-Identifier: Apache-2.0
# The codec's sources, the one list that every build compiling them includes:
# the top-level build (norv_core, libnorv), web/ (WebAssembly) and fuzz/ (the
# libFuzzer build), each from its own source directory.
#   NORV_CORE_SOURCES     the filter and the core under it: filter/, format/,
#                         coder/, rows/ (the core alone has no entry points)
#   NORV_LIBNORV_SOURCES  libnorv's C API over the same core
# A file added to one of those folders joins every build at the next build.
get_filename_component(norv_sources_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
file(GLOB NORV_CORE_SOURCES CONFIGURE_DEPENDS
  ${norv_sources_root}/filter/*.cpp ${norv_sources_root}/format/*.cpp
  ${norv_sources_root}/coder/*.cpp ${norv_sources_root}/rows/*.cpp)
file(GLOB NORV_LIBNORV_SOURCES CONFIGURE_DEPENDS ${norv_sources_root}/libnorv/*.cpp)
unset(norv_sources_root)
