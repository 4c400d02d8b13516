// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: see fuzz/harness.h, roundTripCase.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::fuzz::roundTripCase(data, size);
  return 0;
}
