// SPDX-License-Identifier: Apache-2.0
// For each byte value, how many 0-bits (or 1-bits) it begins with, counted
// from its most significant bit: the row encoder measures runs a byte at a time.
#ifndef NORV_ROWS_PREFIX_TABLES_H
#define NORV_ROWS_PREFIX_TABLES_H

#include <array>
#include <cstdint>

namespace norv {

using PrefixTable = std::array<uint8_t, 256>;

constexpr PrefixTable makeZeroPrefixTable() {
  PrefixTable table{};
  for (int b = 0; b < 256; ++b) {
    uint8_t n = 0;
    while (n < 8 && (b & (0x80 >> n)) == 0) ++n;
    table[static_cast<size_t>(b)] = n;
  }
  return table;
}

constexpr PrefixTable makeOnePrefixTable() {
  const PrefixTable zeros = makeZeroPrefixTable();
  PrefixTable table{};
  for (int b = 0; b < 256; ++b) table[static_cast<size_t>(b)] = zeros[static_cast<size_t>(255 - b)];
  return table;
}

inline constexpr PrefixTable zeroPrefixTable = makeZeroPrefixTable();
inline constexpr PrefixTable onePrefixTable = makeOnePrefixTable();

static_assert(zeroPrefixTable[0x00] == 8 && zeroPrefixTable[0x01] == 7 &&
              zeroPrefixTable[0x0F] == 4 && zeroPrefixTable[0x3F] == 2 &&
              zeroPrefixTable[0x80] == 0 && zeroPrefixTable[0xFF] == 0);
static_assert(onePrefixTable[0xFF] == 8 && onePrefixTable[0xFE] == 7 && onePrefixTable[0xF0] == 4 &&
              onePrefixTable[0xC0] == 2 && onePrefixTable[0x00] == 0 && onePrefixTable[0x7F] == 0);

}  // namespace norv

#endif  // NORV_ROWS_PREFIX_TABLES_H
