# SPDX-License-Identifier: Apache-2.0
# The Windows build's programs run under Wine, through a wrapper that fixes the
# prefix and the environment; CMake and CTest use it as the emulator.
find_program(NORV_WINE wine REQUIRED)
find_program(NORV_WINESERVER wineserver REQUIRED)
set(NORV_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix)
set(NORV_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(NORV_WINEARCH win32)
else()
  set(NORV_WINEARCH win64)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${NORV_WINE_RUN}
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
               @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NORV_WINE_RUN})

# Making a prefix is the slow part of Wine (seconds, once); its server then
# stays up between the tests and is stopped after the last one.
function(norv_wine_fixture)
  add_test(NAME wine.prefix COMMAND ${NORV_WINE_RUN} wineboot --init)
  set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 600)
  add_test(NAME wine.server.stop
           COMMAND sh -c "WINEPREFIX='${NORV_WINEPREFIX}' '${NORV_WINESERVER}' -k; exit 0")
  set_tests_properties(wine.server.stop PROPERTIES FIXTURES_CLEANUP wine)
endfunction()
