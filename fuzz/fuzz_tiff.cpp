// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the tool's TIFF reader over a memory buffer, its rows
// turned from the file's orientation into one the format stores, as encode
// does. The first byte chooses the page (1 + its low two bits) and, when its
// top bit is set, a threshold of 8 * (bits 2 to 6).
#include <cstddef>
#include <cstdint>

#include "fuzz/reader_check.h"
#include "orientation.h"
#include "tiff_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  constexpr uint64_t kWork = uint64_t{1} << 26;  // pixels one input may cost
  norv::tool::TiffReadOptions options;
  options.page = 1 + (data[0] & 3u);
  if (data[0] & 0x80) options.threshold = 8 * ((data[0] >> 2) & 0x1F);
  options.maxPixels = kWork;
  std::string why;
  auto reader = norv::tool::openTiffMemory(data + 1, size - 1, options, why);
  if (!reader) return 0;
  // A transposed orientation reads the whole image at once: the pixel limit
  // above keeps that within one input's work.
  reader = norv::tool::storableOrientation(std::move(reader), why);
  if (!reader) return 0;
  norv::fuzz::drainReader(*reader, kWork);
  return 0;
}
