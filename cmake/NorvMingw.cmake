# SPDX-License-Identifier: Apache-2.0
# The rest of a MinGW-w64 toolchain file, after it has set
# CMAKE_SYSTEM_PROCESSOR and NORV_MINGW_PREFIX: Debian's cross tools of the
# posix thread model (std::mutex and friends), whose winpthread is linked in
# statically like the C++ runtime, and the target's own root for libraries,
# headers and packages. The programs run under Wine (see NorvWine.cmake).
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_C_COMPILER NAMES ${NORV_MINGW_PREFIX}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${NORV_MINGW_PREFIX}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${NORV_MINGW_PREFIX}-windres REQUIRED)
find_program(CMAKE_DLLTOOL NAMES ${NORV_MINGW_PREFIX}-dlltool REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${NORV_MINGW_PREFIX}-objdump REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${NORV_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
