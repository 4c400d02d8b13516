// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: see fuzz/harness.h, probeCase.
#include <cstddef>
#include <cstdint>

#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::fuzz::probeCase(data, size);
  return 0;
}
