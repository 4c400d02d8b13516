// SPDX-License-Identifier: Apache-2.0
// What the reader fuzzers check on any RowReader: a sane description, and rows
// that keep their padding bits 0, read until the image ends or the reader
// fails. `maxPixels` bounds the work of one input.
#ifndef NORV_FUZZ_READER_CHECK_H
#define NORV_FUZZ_READER_CHECK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"
#include "tool_limits.h"

namespace norv::fuzz {

inline void drainReader(tool::RowReader& reader, uint64_t maxPixels) {
  const tool::ImageDescription& desc = reader.description();
  if (desc.width == 0 || desc.width > tool::kMaxWidth || desc.height == 0) {
    std::fprintf(stderr, "reader described a %u x %u image\n", desc.width, desc.height);
    std::abort();
  }
  const size_t stride = tool::bytesPerRow(desc.width);
  // One guard byte past the row: a reader must not write it.
  std::vector<uint8_t> row(stride + 1, 0);
  row[stride] = 0x5A;
  std::string why;
  uint64_t pixels = 0;
  for (uint32_t y = 0; y < desc.height && pixels <= maxPixels; ++y, pixels += desc.width) {
    if (!reader.readRow(row.data(), why)) {
      if (why.empty()) {
        std::fprintf(stderr, "reader failed at row %u without a reason\n", y);
        std::abort();
      }
      return;
    }
    if (row[stride] != 0x5A) {
      std::fprintf(stderr, "reader wrote past row %u\n", y);
      std::abort();
    }
    if (desc.width % 8 != 0 && (row[stride - 1] & (0xFFu >> (desc.width % 8))) != 0) {
      std::fprintf(stderr, "reader left padding bits set in row %u\n", y);
      std::abort();
    }
  }
}

}  // namespace norv::fuzz

#endif  // NORV_FUZZ_READER_CHECK_H
