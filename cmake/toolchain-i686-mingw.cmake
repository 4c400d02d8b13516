# SPDX-License-Identifier: Apache-2.0
# i686 Windows with Debian's MinGW-w64: the filter, its kernel and host, and
# libnorv.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(NORV_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/NorvMingw.cmake)
