# SPDX-License-Identifier: Apache-2.0
# The Python package as Debian's python3 holds it, for the package
# python3-norv: norv/ (the module over libnorv, the Pillow plugin, bulk) and
# its dist-info in lib/python3/dist-packages, norv.bulk(1), the README.
# Component python, packed only (a prefix of one's own gets the package from
# pip, as python/README.md says). x86_64 Linux, without sanitizers, as the
# package's tests in python/.
if(NOT NORV_PYTHON OR NOT NORV_PLATFORM STREQUAL x86_64-linux OR NORV_SANITIZE)
  return()
endif()
set(PYTHON_EXECUTABLE ${NORV_PYTHON3})
find_package(pybind11 CONFIG QUIET)
if(NOT pybind11_FOUND)
  message(STATUS "norv: python3-norv left out (pybind11's CMake files missing: run scripts/setup.sh)")
  return()
endif()

# The package in the build tree, laid out as installed, so that help2man can
# run norv.bulk from it.
include(GNUInstallDirs)
set(NORV_PY_TREE ${CMAKE_BINARY_DIR}/python-package)
pybind11_add_module(norv_python_module MODULE ${PROJECT_SOURCE_DIR}/python/norv/_norv.cpp)
set_target_properties(norv_python_module PROPERTIES OUTPUT_NAME _norv CXX_STANDARD 17
                      LIBRARY_OUTPUT_DIRECTORY ${NORV_PY_TREE}/norv)
target_compile_options(norv_python_module PRIVATE ${NORV_WARNINGS})
target_link_libraries(norv_python_module PRIVATE libnorv)

file(GLOB norv_py_sources CONFIGURE_DEPENDS
     ${PROJECT_SOURCE_DIR}/python/norv/*.py ${PROJECT_SOURCE_DIR}/python/norv/*.pyi)
list(APPEND norv_py_sources ${PROJECT_SOURCE_DIR}/python/norv/py.typed)
set(norv_py_copies "")
foreach(source ${norv_py_sources})
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${NORV_PY_TREE}/norv/${name}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${NORV_PY_TREE}/norv/${name} DEPENDS ${source})
  list(APPEND norv_py_copies ${NORV_PY_TREE}/norv/${name})
endforeach()

# The metadata pip would write (norv.__version__ is read from it), from
# pyproject.toml's fields and the project's version.
execute_process(COMMAND ${NORV_PYTHON3} -c "import sys; print(sys.version_info[1], end='')"
  OUTPUT_VARIABLE norv_py_minor)
set(dist_info ${NORV_PY_TREE}/norv-${PROJECT_VERSION}.dist-info)
file(WRITE ${dist_info}/METADATA
"Metadata-Version: 2.1
Name: norv
Version: ${PROJECT_VERSION}
Summary: Read and write Norv Proprietary (.qxr) bilevel images: numpy, Pillow, bulk conversion on Dask
License: Apache-2.0
Classifier: License :: OSI Approved :: Apache Software License
Requires-Python: >=3.9
Requires-Dist: numpy
")
file(WRITE ${dist_info}/top_level.txt "norv\n")
file(WRITE ${dist_info}/entry_points.txt "[pillow.plugins]\nnorv = norv.pillow\n")
file(WRITE ${dist_info}/INSTALLER "dpkg\n")
add_custom_target(norv_python_tree ALL DEPENDS ${norv_py_copies})
add_dependencies(norv_python_module norv_python_tree)

set(NORV_PY_INSTALL_DIR lib/python3/dist-packages)
install(TARGETS norv_python_module LIBRARY DESTINATION ${NORV_PY_INSTALL_DIR}/norv
        COMPONENT python EXCLUDE_FROM_ALL)
install(FILES ${norv_py_sources} DESTINATION ${NORV_PY_INSTALL_DIR}/norv
        COMPONENT python EXCLUDE_FROM_ALL)
install(DIRECTORY ${dist_info} DESTINATION ${NORV_PY_INSTALL_DIR} COMPONENT python EXCLUDE_FROM_ALL)

# norv.bulk(1), from its own --help with help2man, as norv(1).
find_program(NORV_HELP2MAN help2man)
if(NORV_HELP2MAN)
  set(man ${CMAKE_BINARY_DIR}/man/norv.bulk.1)
  add_custom_command(OUTPUT ${man}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${NORV_PY_TREE} PYTHONDONTWRITEBYTECODE=1
            NORV_PYTHON3=${NORV_PYTHON3} NORV_VERSION=${PROJECT_VERSION}
            ${NORV_HELP2MAN} --no-info --name "convert archives to and from the Norv Proprietary format"
            --include=${PROJECT_SOURCE_DIR}/doc/norv.bulk.h2m
            --output=${man} ${PROJECT_SOURCE_DIR}/doc/norv.bulk-help2man.sh
    COMMAND gzip -9nf ${man}
    DEPENDS norv_python_module ${norv_py_copies} ${PROJECT_SOURCE_DIR}/doc/norv.bulk.h2m
            ${PROJECT_SOURCE_DIR}/doc/norv.bulk-help2man.sh
    COMMENT "norv.bulk(1) from python3 -m norv.bulk --help")
  add_custom_target(norv_bulk_man_page ALL DEPENDS ${man}.gz)
  install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT python EXCLUDE_FROM_ALL)
  set(NORV_BULK_MAN_PAGE ${man}.gz)
endif()

# The package's copyright, changelog and README.
set(package python3-norv)
set(changelog ${CMAKE_BINARY_DIR}/packaging/${package}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/${package}
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(python_package_changelog ALL DEPENDS ${changelog})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${changelog} ${PROJECT_SOURCE_DIR}/python/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT python EXCLUDE_FROM_ALL)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${package})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The module is built for this interpreter's ABI (its file name says which).
math(EXPR norv_py_next "${norv_py_minor} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "libnorv1 (>= ${PROJECT_VERSION}), python3 (>= 3.${norv_py_minor}~), python3 (<< 3.${norv_py_next}), python3-numpy")
# norv.bulk runs the converter for every conversion, on Dask's workers.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-pil, norv (= ${PROJECT_VERSION}-1), python3-dask, python3-distributed")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"Python module for Norv Proprietary (.qxr) bilevel images
The norv module reads and writes .qxr files through libnorv, as numpy
arrays, whole or row by row; norv.pillow lets Pillow open and save them;
python3 -m norv.bulk converts archives of them on the local cores or a Dask
cluster (norv.bulk(1)).")
