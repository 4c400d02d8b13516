# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts into a prefix:
#   bin/norv                              the converter
#   LIBDIR/libnorv.so.1 (.so, .a)         libnorv, shared and static
#   INCLUDEDIR/norv.h                     its header
#   LIBDIR/norv/libnorvflt.so, libnorvkrn.so
#                                         the filter and the stand-in kernel, in a
#                                         directory of their own, as a host loads them
#   LIBDIR/pkgconfig/norv.pc              pkg-config
#   LIBDIR/cmake/Norv/                    find_package(Norv): Norv::norv, Norv::norv_static
#   MANDIR/man1/norv.1.gz, man3/libnorv.3.gz
#                                         the man pages (doc/), when they could be made
#   DOCDIR/                               the README files and the example program
#   DATADIR/bash-completion/completions/norv
#                                         norv's completion in bash
# Components: runtime (libnorv.so.1), development (header, .so link, .a, .pc,
# CMake package, libnorv.3, example), tools (norv, the filter directory, norv.1).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(NORV_FILTER_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/norv)

install(TARGETS libnorv EXPORT NorvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS libnorv EXPORT NorvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_ONLY)
install(TARGETS libnorv_static EXPORT NorvTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/norv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

# pkg-config: the prefix is found from the file's own place, so that a
# prefix that moved (an unpacked package) still works.
file(RELATIVE_PATH NORV_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" NORV_PC_TO_PREFIX "${NORV_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/libnorv/norv.pc.in ${CMAKE_BINARY_DIR}/norv.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/norv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)

set(NORV_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Norv)
install(EXPORT NorvTargets NAMESPACE Norv:: DESTINATION ${NORV_CMAKE_INSTALL_DIR}
        COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/libnorv/NorvConfig.cmake.in
  ${CMAKE_BINARY_DIR}/NorvConfig.cmake INSTALL_DESTINATION ${NORV_CMAKE_INSTALL_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/NorvConfigVersion.cmake
  VERSION ${NORV_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/NorvConfig.cmake ${CMAKE_BINARY_DIR}/NorvConfigVersion.cmake
        DESTINATION ${NORV_CMAKE_INSTALL_DIR} COMPONENT development)

if(TARGET norv)
  # The converter loads the filter from its own directory.
  file(RELATIVE_PATH norv_bin_to_filters /${CMAKE_INSTALL_BINDIR} /${NORV_FILTER_INSTALL_DIR})
  set_target_properties(norv PROPERTIES INSTALL_RPATH "$ORIGIN/${norv_bin_to_filters}")
  install(TARGETS norv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(NOT WIN32)
  install(TARGETS norvflt norvkrn LIBRARY DESTINATION ${NORV_FILTER_INSTALL_DIR} COMPONENT tools)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/norv/README.md)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/norv/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME README.norv.md COMPONENT tools)
endif()
# The READMEs of the other doors, beside the converter's.
foreach(door python desktop web)
  install(FILES ${PROJECT_SOURCE_DIR}/${door}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME README.${door}.md COMPONENT tools)
endforeach()
if(TARGET norv)
  # Where bash-completion looks for a command's completion, relative to the
  # prefix: its completionsdir is /usr/share/bash-completion/completions.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/norv
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/examples/norv_example.c
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# The test command installs into a temporary prefix, and unpacks the Debian
# packages into a temporary root, and builds an outside program against each
# (the x86_64 Linux build, whose compilers are the machine's).
if(NORV_PLATFORM STREQUAL x86_64-linux AND NOT NORV_SANITIZE)
  # Every source file names the tree's licence.
  add_test(NAME install.licence
           COMMAND ${NORV_BASH} ${PROJECT_SOURCE_DIR}/tests/install/licence_case.sh ${PROJECT_SOURCE_DIR})
  find_program(NORV_PKG_CONFIG pkg-config)
  if(NORV_PKG_CONFIG)
    add_test(NAME install.consumer
             COMMAND ${NORV_BASH} ${PROJECT_SOURCE_DIR}/tests/install/install_case.sh
                     ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/install-test
                     ${CMAKE_C_COMPILER})
    set_tests_properties(install.consumer PROPERTIES RESOURCE_LOCK install TIMEOUT 600)
    if(TARGET norv)
      add_test(NAME install.completion
               COMMAND ${NORV_BASH} ${PROJECT_SOURCE_DIR}/tests/install/completion_case.sh
                       ${PROJECT_SOURCE_DIR}/packaging/bash-completion/norv $<TARGET_FILE:norv>
                       ${CMAKE_BINARY_DIR}/completion-test)
    endif()
    find_program(NORV_LINTIAN lintian)
    find_program(NORV_DPKG_DEB dpkg-deb)
    if(NORV_LINTIAN AND NORV_DPKG_DEB)
      add_test(NAME install.debian_packages
               COMMAND ${NORV_BASH} ${PROJECT_SOURCE_DIR}/tests/install/debian_case.sh
                       ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR}/debian-test
                       ${CMAKE_C_COMPILER} ${PROJECT_VERSION})
      set_tests_properties(install.debian_packages PROPERTIES RESOURCE_LOCK install TIMEOUT 600)
    endif()
  endif()
endif()
