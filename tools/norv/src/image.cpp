// SPDX-License-Identifier: Apache-2.0
#include "image.h"

#include <cstdio>
#include <new>

namespace norv::tool {

void clearPadding(uint8_t* row, uint32_t width) {
  // With width 10 the shift is 2, and the low byte of 0xFF00 >> 2 is 0xC0, which keeps the last
  // two pixels. A multiple of 8 has no padding, and its row[width / 8] would lie past the row.
  if (width % 8) row[width / 8] &= static_cast<uint8_t>(0xFF00u >> (width % 8));
}

void invertRow(uint8_t* row, uint32_t width) {
  const size_t n = bytesPerRow(width);
  for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  clearPadding(row, width);
}

std::unique_ptr<uint8_t[]> allocateZeroed(size_t n) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]());
}

std::string decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace norv::tool
