// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the tool's PBM reader (P1 and P4) on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "byte_source.h"
#include "fuzz/reader_check.h"
#include "pbm_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  norv::tool::ByteSource src = norv::tool::memorySource(data, size);
  std::string why;
  auto reader = norv::tool::openPbm(src, why);
  if (!reader) return 0;
  norv::fuzz::drainReader(*reader, uint64_t{1} << 26);
  return 0;
}
