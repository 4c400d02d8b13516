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
      const bool firstRunOnes = !(a0 == 0 && a1 == 0) && bitAt(row, a0) != 0;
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
