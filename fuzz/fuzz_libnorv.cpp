// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: see fuzz/libnorv_case.h.
#include <cstddef>
#include <cstdint>

#include "fuzz/libnorv_case.h"

// Hands the input to libnorvCase; 0 lets libFuzzer keep it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::fuzz::libnorvCase(data, size);
  return 0;
}
