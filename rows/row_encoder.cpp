#include "rows/row_encoder.h"

#include <algorithm>
#include <cstring>

#include "format/symbol_stream.h"

namespace norv {
namespace {

inline uint32_t bitAt(const uint8_t* row, int32_t x) {
  return (row[x >> 3] >> (7 - (x & 7))) & 1u;
}

}  // namespace

int32_t runLength(const uint8_t* bytes, int32_t start, int32_t end, const PrefixTable& table) {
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

int32_t runEnd(const uint8_t* row, int32_t start, int32_t end, uint32_t bit) {
  if (start >= end) return start;
  return start + runLength(row + start / 8, start, end,
                           bit != 0 ? onePrefixTable : zeroPrefixTable);
}

FltStatus encodeRow(CoderState& state, const uint8_t* row) {
  const int32_t width = state.width;
  const uint8_t* ref = state.refRow;
  int32_t a0 = 0;
  int32_t a1 = width;
  int32_t b1 = width;
  if (width > 0) {
    a1 = bitAt(row, 0) != 0 ? 0 : runLength(row, 0, width, zeroPrefixTable);
    b1 = bitAt(ref, 0) != 0 ? 0 : runLength(ref, 0, width, zeroPrefixTable);
  }
  for (;;) {
    FltStatus status = FLT_OK;
    const int32_t b2 = b1 >= width ? width : runEnd(ref, b1, width, bitAt(ref, b1));
    if (b2 < a1) {
      status = encodeMode(state, MODE_PASS);
      a0 = b2;
    } else if (b1 - a1 >= -MAX_VERTICAL_OFFSET && b1 - a1 <= MAX_VERTICAL_OFFSET) {
      status = encodeMode(state, MODE_VERTICAL_0 + (b1 - a1));
      a0 = a1;
    } else {
      const int32_t a2 = a1 == width ? width : runEnd(row, a1, width, bitAt(row, a1));
      status = encodeMode(state, MODE_HORIZONTAL);
      // At the row's start a0 stands for the imaginary 0-bit before it, even
      // when position 0 holds a 1-bit: the first run is then an empty 0-run.
      const bool firstRunOnes = a0 + a1 != 0 && bitAt(row, a0) != 0;
      if (status == FLT_OK) {
        status = encodeRun(state, firstRunOnes ? state.oneRunModel : state.zeroRunModel, a1 - a0);
      }
      if (status == FLT_OK) {
        status = encodeRun(state, firstRunOnes ? state.zeroRunModel : state.oneRunModel, a2 - a1);
      }
      a0 = a2;
    }
    if (status != FLT_OK) return status;
    if (a0 >= width) break;
    const uint32_t c = bitAt(row, a0);
    a1 = runEnd(row, a0, width, c);
    const int32_t p = runEnd(ref, a0, width, 1 - c);
    b1 = runEnd(ref, p, width, c);
  }
  // A row of width 0 has no bytes, and its buffer may be null.
  if (state.bytesPerRow > 0) std::memcpy(state.refRow, row, static_cast<size_t>(state.bytesPerRow));
  return FLT_OK;
}

}  // namespace norv
