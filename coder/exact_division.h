// Exact division of the coder's products by a model total, without a divide.
//
// Every product range * cumFreq is below 2^32 and every total lies in
// 1..MODEL_MAX_TOTAL < 2^15. With m = ceil(2^47 / d), floor(x * m / 2^47)
// equals floor(x / d) for all such x and d: writing m * d = 2^47 + e with
// 0 <= e < d, the error x * e / 2^47 stays below 1 because x * e < 2^32 * 2^15,
// so it never carries the fraction r / d (r <= d - 1) over the next integer.
// Needs a 64 x 64 -> 128-bit multiply; targets without one divide.
#ifndef NORV_CODER_EXACT_DIVISION_H
#define NORV_CODER_EXACT_DIVISION_H

#include <array>
#include <cstdint>

#include "coder/model.h"

namespace norv {

#if defined(__SIZEOF_INT128__)

inline constexpr unsigned RECIPROCAL_SHIFT = 47;

using ReciprocalTable = std::array<uint64_t, MODEL_MAX_TOTAL + 1>;

constexpr ReciprocalTable makeReciprocals() {
  ReciprocalTable table{};
  for (uint64_t d = 1; d <= MODEL_MAX_TOTAL; ++d) {
    table[d] = ((uint64_t{1} << RECIPROCAL_SHIFT) + d - 1) / d;
  }
  return table;
}

inline constexpr ReciprocalTable totalReciprocals = makeReciprocals();

// x moved up first, so that the quotient is the product's upper half, which
// the multiply leaves in a register of its own: floor(x * 2^17 * m / 2^64)
// is floor(x * m / 2^47), with no double-width shift.
inline uint32_t divideByTotal(uint32_t x, uint32_t total) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(uint64_t{x} << (64 - RECIPROCAL_SHIFT)) * totalReciprocals[total];
  return static_cast<uint32_t>(product >> 64);
}

#else

inline uint32_t divideByTotal(uint32_t x, uint32_t total) { return x / total; }

#endif

}  // namespace norv

#endif  // NORV_CODER_EXACT_DIVISION_H
