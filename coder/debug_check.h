// SPDX-License-Identifier: Apache-2.0
// Invariants that no input can break. Test and fuzzing builds define
// NORV_DEBUG_CHECKS and turn a broken one into a crash, so that it gets found;
// the library the host loads compiles them out.
#ifndef NORV_CODER_DEBUG_CHECK_H
#define NORV_CODER_DEBUG_CHECK_H

#ifdef NORV_DEBUG_CHECKS
#include <cstdlib>
#define NORV_CHECK(condition)       \
  do {                              \
    if (!(condition)) std::abort(); \
  } while (0)
#else
#define NORV_CHECK(condition) \
  do {                        \
  } while (0)
#endif

#endif  // NORV_CODER_DEBUG_CHECK_H
