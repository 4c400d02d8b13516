// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the tool's PNG reader. The first byte chooses the mode:
// below 0x80 bilevel input only, else a threshold of 2 * (byte - 0x80).
#include <cstddef>
#include <cstdint>

#include "byte_source.h"
#include "fuzz/reader_check.h"
#include "png_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  norv::tool::PngReadOptions options;
  options.threshold = data[0] < 0x80 ? -1 : 2 * (data[0] - 0x80);
  options.maxPixels = uint64_t{1} << 26;  // pixels one input may cost
  norv::tool::ByteSource src = norv::tool::memorySource(data + 1, size - 1);
  std::string why;
  auto reader = norv::tool::openPng(src, options, why);
  if (!reader) return 0;
  norv::fuzz::drainReader(*reader, uint64_t{1} << 26);
  return 0;
}
