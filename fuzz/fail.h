// SPDX-License-Identifier: Apache-2.0
// How the checks of the fuzz tree stop at a broken promise: one line on
// standard error, then abort, so that the fuzzer keeps the input.
#ifndef NORV_FUZZ_FAIL_H
#define NORV_FUZZ_FAIL_H

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace norv::fuzz {

[[noreturn]] inline void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("norv fuzz check failed: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::abort();
}

}  // namespace norv::fuzz

#endif  // NORV_FUZZ_FAIL_H
