# SPDX-License-Identifier: Apache-2.0
# x86_64 Windows with Debian's MinGW-w64: libnorv alone (the filter is
# 32-bit).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NORV_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/NorvMingw.cmake)
