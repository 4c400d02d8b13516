// Row encoder: one packed row into mode and run symbols against the previous row.
//
// The changing elements a1, a2, b1 and b2 are found in the packed bytes, a byte
// at a time through the prefix tables; the writer tries pass mode first
// (b2 < a1), then vertical (|b1 - a1| <= 3), else horizontal with two runs.
// On success the row becomes the reference row of the next one.
#ifndef NORV_ROWS_ROW_ENCODER_H
#define NORV_ROWS_ROW_ENCODER_H

#include <algorithm>
#include <cstring>

#include "coder/coder_state.h"
#include "rows/prefix_tables.h"

namespace norv {

// Consecutive bits of the table's colour from bit position `start` (which
// lies in *bytes), at most end - start; 0 when end - start <= 0.
inline int32_t runLength(const uint8_t* bytes, int32_t start, int32_t end, const PrefixTable& table) {
  int32_t remaining = end - start;
  if (remaining <= 0) return 0;
  int32_t count = 0;
  int32_t k = start & 7;
  // Eight bytes at a time while all eight hold bits of the range, so that no
  // byte past the one holding position end - 1 is read; the run ends at the
  // first bit of the other colour, found by a leading-zero count.
  const uint64_t fill = table[0] == 8 ? 0 : ~uint64_t{0};
  int32_t bytesInRange = ((end - 1) >> 3) - (start >> 3) + 1;
  while (bytesInRange >= 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    word = (__builtin_bswap64(word) ^ fill) << k;
    if (word != 0) return std::min(count + __builtin_clzll(word), end - start);
    count += 64 - k;
    k = 0;
    bytes += 8;
    bytesInRange -= 8;
  }
  remaining -= count;
  if (remaining <= 0) return end - start;
  if (k != 0) {
    int32_t v = table[static_cast<uint8_t>(*bytes << k)];
    v = std::min({v, 8 - k, remaining});
    if (k + v < 8) return v;
    remaining -= v;
    count = v;
    ++bytes;
  }
  while (remaining >= 8) {
    const int32_t c = table[*bytes];
    count += c;
    remaining -= c;
    if (c < 8) return count;
    ++bytes;
  }
  if (remaining > 0) count += std::min<int32_t>(table[*bytes], remaining);
  return count;
}

// The first position at or after `start` (>= 0) whose bit is not `bit`, or `end`.
inline int32_t runEnd(const uint8_t* row, int32_t start, int32_t end, uint32_t bit) {
  if (start >= end) return start;
  return start + runLength(row + (start >> 3), start, end,
                           bit != 0 ? onePrefixTable : zeroPrefixTable);
}


FltStatus encodeRow(CoderState& state, const uint8_t* row);

}  // namespace norv

#endif  // NORV_ROWS_ROW_ENCODER_H
