# SPDX-License-Identifier: Apache-2.0
# Debian packages by one command, from a build of this tree:
#   cpack --config BUILD/CPackConfig.cmake -G DEB     (or scripts/debian-packages.sh)
#   libnorv1      the shared library (component runtime)
#   libnorv-dev   norv.h, the .so link, libnorv.a, norv.pc, the CMake package,
#                 libnorv(3) and the example (component development)
#   norv          the converter, the filter and its kernel library in
#                 /usr/lib/norv, norv(1), its bash completion and the README
#                 files (component tools)
#   python3-norv  the Python package: module, Pillow plugin, bulk, norv.bulk(1)
#                 (component python, cmake/NorvPython.cmake)
# Dependencies on system libraries come from dpkg-shlibdeps; libnorv1 carries
# its shlibs file and the ldconfig trigger.
if(WIN32)
  return()
endif()

# Each package's copyright and changelog, where Debian looks for them.
foreach(package runtime:libnorv1 development:libnorv-dev tools:norv)
  string(REPLACE ":" ";" pair ${package})
  list(GET pair 0 component)
  list(GET pair 1 name)
  set(changelog ${CMAKE_BINARY_DIR}/packaging/${name}/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/${name}
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
  list(APPEND norv_changelogs ${changelog})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(package_changelogs ALL DEPENDS ${norv_changelogs})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norv)
set(CPACK_PACKAGE_VERSION ${NORV_LIBRARY_VERSION})
set(CPACK_PACKAGE_CONTACT "norv developers <norv@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
if(TARGET norv_python_module)
  list(APPEND CPACK_COMPONENTS_ALL python)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "norv developers <norv@example.invalid>")
# A shlibs file for every package with a versioned library (libnorv1 only).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libnorv1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The ldconfig trigger, beside the calls CPack puts into postinst and postrm.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/libnorv1/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/libnorv1/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
"library for Norv Proprietary (.qxr) bilevel images
libnorv reads and writes .qxr files, the format of the Norv Proprietary
filter: probe a header, decode to packed rows or run lengths, row by row
or whole, and encode packed rows, from memory, files or callbacks.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libnorv-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libnorv1 (= ${NORV_LIBRARY_VERSION}-1)")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
"development files of libnorv
The header norv.h, the static library, pkg-config and CMake package files,
the libnorv(3) manual page and an example program for libnorv, the library
for Norv Proprietary (.qxr) bilevel images.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME norv)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
"converter for Norv Proprietary (.qxr) bilevel images
norv converts PBM, PNG and TIFF images to and from the Norv Proprietary
format and describes .qxr files. The package also holds the format's filter
library and its stand-in kernel library, as an imaging host loads them.")

include(CPack)
