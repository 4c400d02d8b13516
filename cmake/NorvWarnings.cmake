# SPDX-License-Identifier: Apache-2.0
# The project's warnings, for every target of every build that includes this:
# the top level, web/ and the libFuzzer build. Errors unless NORV_WERROR is
# set off (the top level's option; the other builds have none).
set(NORV_WARNINGS -Wall -Wextra -Wshadow -Wconversion)
set(NORV_WERROR_FLAG "")
if(NOT DEFINED NORV_WERROR OR NORV_WERROR)
  set(NORV_WERROR_FLAG -Werror)
  list(APPEND NORV_WARNINGS -Werror)
endif()
