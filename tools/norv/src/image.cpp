/*
 * Bit-level helpers for packed rows, with a buffer allocator and a number formatter beside them.
 * The row helpers rely on the most significant bit being the leftmost pixel.
 */
#include "image.h"

#include <cstdio>
#include <new>

namespace norv::tool {

void clearPadding(uint8_t* row, uint32_t width) {
  // Width 10: 0xFF00 >> 2 is 0x3FC0, whose low byte 0xC0 keeps the two used bits.
  if (width % 8) row[width / 8] &= static_cast<uint8_t>(0xFF00u >> (width % 8));
}

void invertRow(uint8_t* row, uint32_t width) {
  const size_t n = bytesPerRow(width);
  for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(~row[i]);
  clearPadding(row, width);
}

uint32_t countOneRuns(const uint8_t* row, uint32_t width) {
  // A run of 1-bits starts wherever a 1 follows a 0 (or the row's start).
  uint32_t runs = 0;
  unsigned previous = 0;  // last bit of the previous byte
  const size_t n = bytesPerRow(width);
  for (size_t i = 0; i < n; ++i) {
    unsigned b = row[i];
    if (i + 1 == n && width % 8) b &= 0xFF00u >> (width % 8);
    // Each bit's left neighbour, across the byte border too. For 0x6E it is 0x37, leaving 0x48:
    // two run starts.
    const unsigned shiftedIn = (b >> 1) | (previous << 7);
    runs += static_cast<uint32_t>(__builtin_popcount(b & ~shiftedIn & 0xFFu));
    previous = b & 1u;
  }
  return runs;
}

std::unique_ptr<uint8_t[]> allocateZeroed(size_t n) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]());
}

std::string decimal(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  // The zeros stop at the point: "300.00" is "300." by now.
  if (s.back() == '.') s.pop_back();
  return s;
}

}  // namespace norv::tool
