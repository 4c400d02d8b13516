# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE): the desktop
# component is packed beside the ones NorvPackages.cmake lists.
list(FIND CPACK_COMPONENTS_ALL desktop found)
if(found EQUAL -1)
  list(APPEND CPACK_COMPONENTS_ALL desktop)
endif()
