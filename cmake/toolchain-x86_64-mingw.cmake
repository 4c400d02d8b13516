# x86_64 Windows with Debian's MinGW-w64 (libnorv alone: the filter is 32-bit). The posix thread model (std::mutex and
# friends), its winpthread linked in statically like the C++ runtime; the
# programs run under Wine (see NorvWine.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NORV_MINGW_PREFIX x86_64-w64-mingw32)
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
