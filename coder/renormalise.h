// SPDX-License-Identifier: Apache-2.0
// Renormalisation of the coding interval in one step instead of one doubling
// at a time.
//
// Written as 17-bit numbers, low and high - 1 first go through a run of
// doublings while their top bits agree (each settles that bit: the lower half
// when it is 0, the upper half when it is 1), then through a run of quarter
// steps while low reads 01... and high - 1 reads 10... (each owes one bit of
// the opposite value to the next settled bit). A quarter step never makes the
// top bits agree again, so the two runs cover every case, and both are counted
// with leading-zero counts. The results equal those of doubling bit by bit in
// either of the coder's test orders.
#ifndef NORV_CODER_RENORMALISE_H
#define NORV_CODER_RENORMALISE_H

#include <cstdint>

#include "coder/coder_state.h"

namespace norv {

struct Renormalised {
  uint32_t low;
  uint32_t high;
  uint32_t settled;      // doublings of the first run: bits settled
  uint32_t settledBits;  // those bits, the first as the most significant
  uint32_t straddled;    // quarter steps of the second run
};

[[gnu::always_inline]] inline uint32_t countLeadingZeros32(uint32_t x) {
  return static_cast<uint32_t>(__builtin_clz(x));
}

[[gnu::always_inline]] inline Renormalised renormalise(uint32_t low, uint32_t high) {
  constexpr uint32_t MASK16 = CODE_HALF - 1;
  const uint32_t top = high - 1;
  const uint32_t differ = low ^ top;
  // A slice one wide agrees in all 17 bits: the bit below them stops the
  // count at 17 and is below every bit that can differ.
  const uint32_t settled = countLeadingZeros32((differ << 15) | (1u << 14));
  // Both runs in one count: where low and high - 1 agree, and, moved up by
  // one, where low reads 1 and high - 1 reads 0. The two runs then meet, and
  // at the first bit that differs and below it neither test holds on both
  // bits. The zeros shifted in below the 17 bits stop the count at 17.
  const uint32_t steps = ~differ | ((low & ~top) << 1);
  const uint32_t doublings = countLeadingZeros32(~(steps << 15));
  // After all the doublings low is below the half and high - 1 in the upper
  // half; (top << d) with d 1-bits shifted in is (high << d) - 1.
  return Renormalised{(low << doublings) & MASK16,
                      (((high << doublings) - 1) & MASK16) + CODE_HALF + 1, settled,
                      low >> (17 - settled), doublings - settled};
}

}  // namespace norv

#endif  // NORV_CODER_RENORMALISE_H
